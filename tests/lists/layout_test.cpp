// The three list file layouts, written here byte by byte from their
// record tables: the loads read them field by field, and a save of what
// was loaded gives the same bytes back.
#include <memory>

#include "lists/list_files.h"
#include "lists/scan_list.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "list_file_fixture.h"

using listtest::Bytes;
using listtest::getRequest;

namespace {

// Each layout check turns plain record structs into file bytes, writes them to the scratch
// directory and loads them into a heap table. The round-trip checks compare the table with the
// records, save it under a .COPY name and compare that file with the fixture, so their fixtures
// hold only values that a load keeps. The other checks put odd flags, signatures or revisions into
// the file and look at what the load makes of them. A scan list load also hands out heap blocks
// for requests and filters, which freeScanList gives back before the tables go.
struct Band {
  uint32_t kind;
  float value;
};

// The request is held as raw bytes and its size field is taken from request.size(), so this struct
// cannot describe a record whose size disagrees with its request.
struct ScanRecord {
  int32_t listId, frequency;
  uint32_t word1, word2;
  ServiceAddress replyDest, reqSource;
  uint32_t reservedWord;
  int32_t inUse, collaborative;
  std::string request;
  std::vector<Band> bands;  // the filter; empty: tag count 0
};

// Each name fills a fixed 32 bytes, so an address takes 64 bytes on file however short its names
// are.
void putAddress(Bytes &b, const ServiceAddress &a) {
  b.text(FieldName(a.node), 32);
  b.text(FieldName(a.service), 32);
}

std::string scanFile(uint32_t signature, uint32_t revision, const std::vector<ScanRecord> &recs) {
  Bytes b;
  b.u32(signature).u32(revision).u32(static_cast<uint32_t>(recs.size()));
  for (const ScanRecord &r : recs) {
    // A record is 168 fixed bytes and then the request: 16 for the ids and words, 128 for the
    // addresses, 16 for the four words around the request size and 8 for the flags. Its length
    // varies with the request, so a reader has to take the records in order.
    b.i32(r.listId).i32(r.frequency).u32(r.word1).u32(r.word2);
    putAddress(b, r.replyDest);
    putAddress(b, r.reqSource);
    // The two zero words are part of the byte comparison, so a save must write zeros there
    // whatever the table holds in memory.
    b.u32(0).u32(0).u32(static_cast<uint32_t>(r.request.size())).u32(r.reservedWord);
    b.i32(r.inUse).i32(r.collaborative).raw(r.request);
  }
  // Filters follow the last request as a block of their own, one per entry, in the order of the
  // entries. Each takes 20 bytes plus 8 per band, so twoScanRecords gives 36 and 20 bytes. In
  // revision 1 the file ends at the last request, even when the records have bands.
  if (revision == 2) {
    for (const ScanRecord &r : recs) {
      b.i32(static_cast<int32_t>(r.bands.size())).i32(0).u32(0).u32(0).u32(0);
      for (const Band &d : r.bands) b.u32(d.kind).f32(d.value);
    }
  }
  return b.str();
}

// The pair covers both signs of id and frequency, both collaborative values, and an entry with and
// without a filter. The second record has list id -9 while its request carries 9, and the load
// accepts the two as they are.
std::vector<ScanRecord> twoScanRecords() {
  return {
      {7, 10, 0x11, 0x22, MakeAddress("client1", "CLI"), MakeAddress("client1", "CLI"), 0x33, 1, 0,
       getRequest(7, 2), {{1, 0.5f}, {2, 12.25f}}},
      {-9, -50, 0, 1, MakeAddress("client2.plant", "RX"), MakeAddress("client2", "RQ"), 0, 1, 1,
       getRequest(9, 1), {}},
  };
}

class LayoutTest : public listtest::ScratchDir {};

// The unique_ptr holders release only the tables themselves, so the blocks that the entries own
// are freed here first. The pointers are set to null before clearScanList sees the table.
void freeScanList(ScanListTable *table, ChangeFilterTable *filters) {
  for (int32_t i = 0; i < table->count; i++) {
    std::free(table->entries[i].requestCopy);
    table->entries[i].requestCopy = nullptr;
    clearChangeFilter(&filters->filters[i]);
  }
  clearScanList(table, filters);
}

TEST_F(LayoutTest, ScanListRevision2LoadsFieldByFieldAndSavesTheSameBytes) {
  auto recs = twoScanRecords();
  std::string fixture = scanFile(0x5A5AA5A6u, 2, recs);
  WriteFile(path("TAVRO_SCAN_LIST.MYSVC"), fixture);

  auto table = std::make_unique<ScanListTable>();
  auto filters = std::make_unique<ChangeFilterTable>();
  StatusBlock st;
  // With the fourth argument 0 the reserved word comes back as stored, 0x33 for the first record;
  // the next test passes 1 and gets 0.
  loadScanList(table.get(), filters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), 0, &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  ASSERT_EQ(table->count, 2);
  for (size_t i = 0; i < recs.size(); i++) {
    const ScanListEntry &e = table->entries[i];
    const ScanRecord &r = recs[i];
    EXPECT_EQ(e.listId, r.listId);
    EXPECT_EQ(e.frequency, r.frequency);
    EXPECT_EQ(e.scanWord1, r.word1);
    EXPECT_EQ(e.scanWord2, r.word2);
    // The comparison covers the whole address, including the bytes after each name's terminating
    // zero.
    EXPECT_EQ(0, memcmp(&e.replyDest, &r.replyDest, sizeof r.replyDest));
    EXPECT_EQ(0, memcmp(&e.reqSource, &r.reqSource, sizeof r.reqSource));
    EXPECT_EQ(e.requestSize, r.request.size());
    ASSERT_NE(e.requestCopy, nullptr);
    // The length is given explicitly because a request holds zero bytes, for example after each
    // tag name, and a plain C string would stop at the first one.
    EXPECT_EQ(std::string(e.requestCopy, e.requestSize), r.request);
    EXPECT_EQ(e.reserved, nullptr);
    EXPECT_EQ(e.reservedWord, r.reservedWord);
    EXPECT_EQ(e.inUse, 1);
    EXPECT_EQ(e.collaborative, r.collaborative);
  }
  const ChangeFilter &f = filters->filters[0];
  ASSERT_EQ(f.tagCount, 2);
  EXPECT_EQ(f.firstReplyDone, 0);
  ASSERT_NE(f.deadbands, nullptr);
  EXPECT_EQ(f.deadbands[0].kind, 1u);
  EXPECT_FLOAT_EQ(f.deadbands[0].value, 0.5f);
  EXPECT_EQ(f.deadbands[1].kind, 2u);
  EXPECT_FLOAT_EQ(f.deadbands[1].value, 12.25f);
  EXPECT_EQ(f.lastValuesSize, 8u);  // int32 + float
  ASSERT_NE(f.lastStatuses, nullptr);
  for (int i = 0; i < 6; i++) EXPECT_EQ(f.lastStatuses[i], 0u);
  EXPECT_EQ(filters->filters[1].tagCount, 0);
  EXPECT_EQ(filters->filters[1].deadbands, nullptr);

  // The copy gets its own name, so the comparison reads what the save wrote and not the file that
  // was loaded.
  saveScanList(table.get(), filters.get(), path("TAVRO_SCAN_LIST.COPY").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  EXPECT_EQ(ReadFile(path("TAVRO_SCAN_LIST.COPY")), fixture);
  freeScanList(table.get(), filters.get());
}

TEST_F(LayoutTest, ScanListRecordFieldsAreNormalisedOnReading) {
  auto recs = twoScanRecords();
  recs[0].inUse = 0;           // read as 1
  recs[0].collaborative = 7;   // read as 0
  // The first record still has two bands, but a revision 1 file carries no filters, so the seeded
  // tag count of 3 has to be wiped by the load itself.
  WriteFile(path("TAVRO_SCAN_LIST.MYSVC"), scanFile(0x5A5AA5A6u, 1, recs));
  auto table = std::make_unique<ScanListTable>();
  auto filters = std::make_unique<ChangeFilterTable>();
  filters->filters[0].tagCount = 3;  // revision 1 clears every filter
  StatusBlock st;
  loadScanList(table.get(), filters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), 1, &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  EXPECT_EQ(table->entries[0].inUse, 1);
  EXPECT_EQ(table->entries[0].collaborative, 0);
  EXPECT_EQ(table->entries[0].reservedWord, 0u);  // NOTAGINFO on
  EXPECT_EQ(filters->filters[0].tagCount, 0);
  EXPECT_EQ(filters->filters[0].deadbands, nullptr);
  freeScanList(table.get(), filters.get());
}

// Gives 4 + 2 * 64 + 2 * 4 = 140 bytes. There is no variable part, so the position of a record
// follows from its index.
std::string unsolRecord(int32_t listId, const ServiceAddress &declared, const ServiceAddress &src,
                        int32_t inUse, int32_t collaborative) {
  Bytes b;
  b.i32(listId);
  putAddress(b, declared);
  putAddress(b, src);
  b.i32(inUse).i32(collaborative);
  return b.str();
}

TEST_F(LayoutTest, UnsolListLoadsFieldByFieldAndSavesTheSameBytes) {
  // The text is copied into fixture within this statement. str() returns a reference into the
  // temporary Bytes, which is gone at the semicolon.
  std::string fixture = Bytes()
                            .u32(0x5A5AA5A7u)
                            .u32(1)
                            .u32(2)
                            .raw(unsolRecord(3, MakeAddress("c1", "RX"),
                                             MakeAddress("c1", "RQ"), 1, 1))
                            .raw(unsolRecord(-4, MakeAddress("c2.x", "A"),
                                             MakeAddress("c3", "B"), 1, 0))
                            .str();
  WriteFile(path("TAVRO_UNSOL_LIST.MYSVC"), fixture);
  auto table = std::make_unique<UnsolListTable>();
  StatusBlock st;
  loadUnsolList(table.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  ASSERT_EQ(table->count, 2);
  EXPECT_EQ(table->entries[0].listId, 3);
  EXPECT_STREQ(table->entries[0].declared.service, "RX");
  EXPECT_STREQ(table->entries[0].reqSource.service, "RQ");
  EXPECT_EQ(table->entries[0].collaborative, 1);
  EXPECT_EQ(table->entries[1].listId, -4);
  EXPECT_STREQ(table->entries[1].declared.node, "c2.x");
  EXPECT_STREQ(table->entries[1].reqSource.node, "c3");
  EXPECT_EQ(table->entries[1].inUse, 1);

  saveUnsolList(table.get(), path("TAVRO_UNSOL_LIST.COPY").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  EXPECT_EQ(ReadFile(path("TAVRO_UNSOL_LIST.COPY")), fixture);
}

TEST_F(LayoutTest, UnsolListIsReadWhateverItsSignatureAndRevisionSay) {
  // Only the count of 1 is acted on in this header. The flags 0 and 7 check the same rule as in
  // the scan list: a record that is in the file is in use, and a collaborative value other than 1
  // becomes 0.
  WriteFile(path("TAVRO_UNSOL_LIST.MYSVC"),
            Bytes().u32(0xDEADBEEF).u32(99).u32(1)
                .raw(unsolRecord(5, MakeAddress("c", "S"), MakeAddress("c", "S"), 0, 7)).str());
  auto table = std::make_unique<UnsolListTable>();
  StatusBlock st;
  loadUnsolList(table.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0);
  EXPECT_EQ(table->count, 1);
  EXPECT_EQ(table->entries[0].inUse, 1);
  EXPECT_EQ(table->entries[0].collaborative, 0);
}

// Holds only what a store list load takes from the file; storeRecord fills the other fields with
// the values that the load sets.
struct StoreRecord {
  ServiceAddress dest;
  int32_t reservedWord;
  uint32_t expiration[2];
  int32_t isPaused, pauseRequested;
};

// The record as the save writes it after a load: the name rebuilt from
// the destination, the fields that a load sets at their loaded values.
std::string storeRecord(const std::string &dir, const std::string &nodeInName,
                        const StoreRecord &r) {
  Bytes b;
  // The caller spells out the node part, so the cut from "client.a.b" to "client" is stated by the
  // test and not worked out here.
  b.text(dir + "TAVRO_STORE_" + nodeInName + "." + r.dest.service, 1028);
  b.i32(-1).u64(0);
  putAddress(b, r.dest);
  b.i32(1).i32(1).i32(1).i32(1).i32(0);
  b.i32(-1).i32(-1);  // no store configuration for the client
  b.i32(r.reservedWord).u32(r.expiration[0]).u32(r.expiration[1]);
  b.i32(r.isPaused).i32(r.pauseRequested);
  return b.str();
}

TEST_F(LayoutTest, StoreListLoadsFieldByFieldAndSavesTheSameBytes) {
  gProcess.directory[0] = '\0';  // store files in the data directory
  StoreRecord a{MakeAddress("client.a.b", "CLI"), 5, {11, 12}, 1, 0};
  StoreRecord b{MakeAddress("client2", "RX"), 0, {0, 0}, 0, 1};
  std::string fixture = Bytes()
                            .u32(0x5A5AA5A8u)
                            .u32(1)
                            .u32(2)
                            .raw(storeRecord(dir, "client", a))  // cut at its dot
                            .raw(storeRecord(dir, "client2", b))
                            .str();
  // Checks the fixture before the load is judged: 1028 + 4 + 8 for name, handle and offset, 64 for
  // the address, 20 for flags, 8 for the configuration and 20 for the rest make 1152.
  ASSERT_EQ(fixture.size(), 12u + 2 * 1152u);
  WriteFile(path("TAVRO_STORE_LIST.MYSVC"), fixture);
  auto table = std::make_unique<StoreListTable>();
  StatusBlock st;
  loadStoreList(table.get(), path("TAVRO_STORE_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  ASSERT_EQ(table->count, 2);
  const StoreListEntry &e = table->entries[0];
  EXPECT_EQ(std::string(e.FileName), dir + "TAVRO_STORE_client.CLI");
  EXPECT_EQ(e.FileHandle, -1);
  EXPECT_EQ(e.offset, 0);
  EXPECT_STREQ(e.msgDest.node, "client.a.b");
  EXPECT_EQ(e.isComOk, 1);
  EXPECT_EQ(e.isAcked, 1);
  EXPECT_EQ(e.existsInList, 1);
  EXPECT_EQ(e.existsInDisk, 1);
  EXPECT_EQ(e.needToRetry, 0);
  EXPECT_EQ(e.reservedWord, 5);
  EXPECT_EQ(e.expirationTime[0], 11u);
  EXPECT_EQ(e.expirationTime[1], 12u);
  EXPECT_EQ(e.isPaused, 1);
  EXPECT_EQ(e.pauseRequested, 0);
  EXPECT_EQ(table->entries[1].pauseRequested, 1);

  saveStoreList(table.get(), path("TAVRO_STORE_LIST.COPY").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  EXPECT_EQ(ReadFile(path("TAVRO_STORE_LIST.COPY")), fixture);
}

TEST_F(LayoutTest, StoreListPauseFieldsOtherThanZeroOrOneReadAsZero) {
  gProcess.directory[0] = '\0';
  std::string rec = storeRecord(dir, "c", StoreRecord{MakeAddress("c", "S"), 0, {0, 0}, 7, 7});
  // Offset 1104 is 1040 bytes of name, handle and offset plus the 64 of the address. The 20 bytes
  // from there are the five flag words, which the load has to replace with its own values.
  rec.replace(1104, 20, std::string(20, '\x09'));  // set fields are not trusted
  // Signature 1 and revision 42 do not stop the load, so a store list, like an unsol list, is read
  // without a check of either.
  WriteFile(path("TAVRO_STORE_LIST.MYSVC"), Bytes().u32(1).u32(42).u32(1).raw(rec).str());
  auto table = std::make_unique<StoreListTable>();
  StatusBlock st;
  loadStoreList(table.get(), path("TAVRO_STORE_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  const StoreListEntry &e = table->entries[0];
  EXPECT_EQ(e.isPaused, 0);
  EXPECT_EQ(e.pauseRequested, 0);
  EXPECT_EQ(e.existsInList, 1);
  EXPECT_EQ(e.existsInDisk, 1);
  EXPECT_EQ(e.needToRetry, 0);
}

}  // namespace
