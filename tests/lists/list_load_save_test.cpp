// Loads of damaged or hostile files fail with their codes and leave no
// half-loaded entries; saves compact, delete emptied lists' files and
// replace files whole.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "lists/list_codes.h"
#include "lists/list_files.h"
#include "lists/list_index.h"
#include "lists/scan_list.h"
#include "lists/service_address.h"
#include "lists/store_file_name.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "platform/tavro/transport_wire.h"
#include "list_file_fixture.h"

using listtest::Bytes;
using listtest::getRequest;
using listtest::storeList;
using listtest::storeRecord;

namespace {

// The fixture holds one table of each kind on the heap and lets the tests fill their slots
// directly or through the loaders. Request copies and change filters hang off the scan tables as
// raw heap pointers, so TearDown has to release them by hand before the tables themselves go.
class ListFileTest : public listtest::ScratchDir {
 protected:
  std::unique_ptr<ScanListTable> scan = std::make_unique<ScanListTable>();
  std::unique_ptr<ChangeFilterTable> filters = std::make_unique<ChangeFilterTable>();
  std::unique_ptr<UnsolListTable> unsol = std::make_unique<UnsolListTable>();
  std::unique_ptr<StoreListTable> store = std::make_unique<StoreListTable>();
  // gtest calls only the most derived TearDown, so the base version has to be called here or its
  // own clean-up would be skipped.
  void TearDown() override {
    clearScanListMemory();
    ScratchDir::TearDown();
  }
  // Walks the whole table and not just the first count slots, so a buffer that a failed load left
  // behind is released too. Setting requestCopy to null makes a second pass harmless, which
  // matters because the filter test calls this after each case and TearDown then runs it again.
  void clearScanListMemory() {
    for (ScanListEntry &e : scan->entries) {
      std::free(e.requestCopy);
      e.requestCopy = nullptr;
    }
    for (ChangeFilter &f : filters->filters) clearChangeFilter(&f);
  }
  // A slot counts as used if either its flag is set or it still owns a request copy. A refused
  // load that reset inUse but kept the buffer therefore shows up here, although count and inUse
  // alone would look right. The || yields 0 or 1, so a slot with both set adds one.
  int scanSlotsInUse() {
    int n = 0;
    for (const ScanListEntry &e : scan->entries) n += e.inUse != 0 || e.requestCopy != nullptr;
    return n;
  }
};

// Builds one saved scan entry: four words, four 32-byte names and six words, 16 + 128 + 24 = 168
// bytes, followed by the request itself. The size written in the record is a separate argument, so
// a case can make it disagree with the bytes that follow.
std::string scanRecord(const std::string &request, uint32_t requestSize) {
  Bytes b;
  b.i32(1).i32(10).u32(0).u32(0).text("c", 32).text("S", 32).text("c", 32).text("S", 32);
  b.u32(0).u32(0).u32(requestSize).u32(0).i32(1).i32(0).raw(request);
  return b.str();
}

// Three 32-bit words, 12 bytes in all, so the short header case that keeps 7 bytes ends inside the
// second word.
std::string scanHeader(uint32_t sig, uint32_t rev, uint32_t count) {
  return Bytes().u32(sig).u32(rev).u32(count).str();
}

// Five words, 20 bytes, then 8 bytes for each deadband. With 2 tags that makes 36 bytes. A
// negative count skips the loop and gives the fixed part alone, which is enough for the loader to
// reach the tag count check.
std::string filterRecord(int32_t tags) {
  Bytes b;
  b.i32(tags).i32(0).u32(0).u32(0).u32(0);
  for (int32_t i = 0; i < tags; i++) b.u32(1).f32(1.0f);
  return b.str();
}

// Each file carries one defect, so the code it gives points to one check in the loader. The cases
// that get as far as a record use revision 1 and append no filter records; the filter part of
// revision 2 has its own test below.
TEST_F(ListFileTest, DamagedScanListFilesAreRefusedWithNothingLoaded) {
  std::string req = getRequest(1, 2);
  // The one well-formed record, used whole or cut. Cutting it to 100 bytes stops inside the 168
  // fixed bytes and fails the entry read, while dropping the last 3 bytes leaves the fixed part
  // whole and fails the request read instead.
  std::string good = scanRecord(req, static_cast<uint32_t>(req.size()));
  std::string badSize = req;
  badSize[4] ^= 0x01;  // the message's own size no longer matches the record
  std::string notGet = req;
  notGet[152] = 5;  // transaction type CANC
  // A count of 2 over a single good record matters most for the clean-up: the first entry has been
  // read by the time the second fails, and it must be gone afterwards. The two cases with an empty
  // request show that the size is judged before the missing bytes are noticed, since they expect
  // the bad request code and not the read failure.
  struct Case {
    const char *what;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"short header", scanHeader(0x5A5AA5A6u, 2, 1).substr(0, 7), kErrScanLoadHeader},
      {"wrong signature", scanHeader(0x5A5AA5A7u, 2, 0), kErrScanLoadSignature},
      {"revision 3", scanHeader(0x5A5AA5A6u, 3, 0), kErrScanLoadRevision},
      {"count above the table", scanHeader(0x5A5AA5A6u, 1, 15001) + good, kErrScanLoadTooMany},
      {"count above the records", scanHeader(0x5A5AA5A6u, 1, 2) + good, kErrScanLoadEntry},
      {"truncated record", scanHeader(0x5A5AA5A6u, 1, 1) + good.substr(0, 100), kErrScanLoadEntry},
      {"request past the end", scanHeader(0x5A5AA5A6u, 1, 1) + good.substr(0, good.size() - 3),
       kErrScanLoadRequest},
      {"request size below a header", scanHeader(0x5A5AA5A6u, 1, 1) + scanRecord("", 100),
       kErrScanLoadBadRequest},
      {"request size above the largest message",
       scanHeader(0x5A5AA5A6u, 1, 1) + scanRecord("", 0x7FFFFFF0u), kErrScanLoadBadRequest},
      {"request size differs from the message's",
       scanHeader(0x5A5AA5A6u, 1, 1) + scanRecord(badSize, static_cast<uint32_t>(req.size())),
       kErrScanLoadBadRequest},
      {"request is not a GET",
       scanHeader(0x5A5AA5A6u, 1, 1) + scanRecord(notGet, static_cast<uint32_t>(req.size())),
       kErrScanLoadBadRequest},
  };
  // All cases load into the same tables without a reset between them, so each one also relies on
  // the refusal before it having left nothing behind.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path("TAVRO_SCAN_LIST.MYSVC"), c.bytes);
    StatusBlock st;
    loadScanList(scan.get(), filters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), 0, &st);
    EXPECT_EQ(st.facility[0], 13);
    EXPECT_EQ(st.code[0], c.code);
    EXPECT_EQ(scan->count, 0);
    // Looks at every slot, because a count of 0 does not prove that the slots and their request
    // buffers were given back.
    EXPECT_EQ(scanSlotsInUse(), 0);
  }
}

// Unlike a damaged entry, a damaged filter does not undo the load: the code reports the failure,
// the scan entry stays in slot 0 and its filter is left empty.
TEST_F(ListFileTest, ScanListFilterFailuresKeepTheEntriesLoaded) {
  std::string req = getRequest(1, 2);
  // Revision 2 makes the loader expect filter data after the entry, so even an empty tail is an
  // error here. The entry is good in each case and only the bytes appended to it vary.
  std::string body = scanHeader(0x5A5AA5A6u, 2, 1) +
                     scanRecord(req, static_cast<uint32_t>(req.size()));
  // Two tags need 20 + 2 * 8 = 36 bytes, so cutting at 28 leaves one whole deadband and none of
  // the second. The record with 3 tags is complete, which means it fails for exceeding the
  // request's 2 tags and not for running out of bytes.
  struct Case {
    const char *what;
    std::string filters;
    int32_t code;
  } cases[] = {
      {"no filter record", "", kErrScanLoadFilter},
      {"deadbands cut short", filterRecord(2).substr(0, 28), kErrScanLoadDeadbands},
      {"negative tag count", filterRecord(-1), kErrScanLoadFilterTagCount},
      {"more tags than the request", filterRecord(3), kErrScanLoadFilterTagCount},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path("TAVRO_SCAN_LIST.MYSVC"), body + c.filters);
    StatusBlock st;
    loadScanList(scan.get(), filters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), 0, &st);
    EXPECT_EQ(st.code[0], c.code);
    EXPECT_EQ(scan->count, 1);
    EXPECT_EQ(scan->entries[0].inUse, 1);
    // The filter must be empty in both respects: a tag count without deadbands would send later
    // code through a null pointer, and deadbands without a count would be memory that nobody looks
    // for.
    EXPECT_EQ(filters->filters[0].tagCount, 0);
    EXPECT_EQ(filters->filters[0].deadbands, nullptr);
    // The entry survived the load and owns its request copy, so the buffers are freed while the
    // tables still point to them, and only then is the list reset for the next case.
    clearScanListMemory();
    clearScanList(scan.get(), filters.get());
  }
}

TEST_F(ListFileTest, DamagedUnsolAndStoreListFilesAreRefusedWithNothingLoaded) {
  // With no directory set here, store file names are built in the scratch directory, as the store
  // file name test checks at its end.
  gProcess.directory[0] = '\0';
  std::string unsolRec(140, '\0');
  // The named fields take 1040 + 32 + 32 = 1104 bytes and the resize adds 48 zero bytes to reach
  // the 1152 of a saved record. The destination is a usable one, so this record is not skipped and
  // any failure comes from the damage.
  std::string storeRec = Bytes().text("", 1040).text("client", 32).text("SVC", 32).str();
  storeRec.resize(1152, '\0');
  // The truncated files hold one whole record and a second that is one byte short, so an entry has
  // already been read when the load fails. The count 0xFFFFFFFF would be -1 as a signed number and
  // would slip under a plain upper limit, so it must be refused as too many.
  struct Case {
    const char *what;
    bool isStore;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"unsol short header", false, std::string(11, '\0'), kErrUnsolLoadHeader},
      {"unsol count above the table", false, Bytes().u32(0).u32(1).u32(15001).str(),
       kErrUnsolLoadTooMany},
      {"unsol truncated record", false,
       Bytes().u32(0).u32(1).u32(2).str() + unsolRec + unsolRec.substr(0, 139),
       kErrUnsolLoadEntry},
      {"store short header", true, std::string(3, '\0'), kErrStoreLoadHeader},
      {"store count above the table", true, Bytes().u32(0).u32(1).u32(0xFFFFFFFFu).str(),
       kErrStoreLoadTooMany},
      {"store truncated record", true,
       Bytes().u32(0).u32(1).u32(2).str() + storeRec + storeRec.substr(0, 1151),
       kErrStoreLoadEntry},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StatusBlock st;
    if (c.isStore) {
      WriteFile(path("TAVRO_STORE_LIST.MYSVC"), c.bytes);
      loadStoreList(store.get(), path("TAVRO_STORE_LIST.MYSVC").c_str(), &st);
      EXPECT_EQ(store->count, 0);
      // The first record of the truncated file was good, so slot 0 is where a leftover would be
      // seen.
      EXPECT_EQ(store->entries[0].existsInList, 0);
    } else {
      WriteFile(path("TAVRO_UNSOL_LIST.MYSVC"), c.bytes);
      loadUnsolList(unsol.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
      EXPECT_EQ(unsol->count, 0);
      EXPECT_EQ(unsol->entries[0].inUse, 0);
    }
    EXPECT_EQ(st.code[0], c.code);
  }
}

// One destination that can have no store queue costs only its own record:
// the others load in the order of the file into slots 0 upwards, and the
// skipped one is named, escaped, in one log line.
TEST_F(ListFileTest, StoreListRecordWithAnUnsafeDestinationIsSkipped) {
  gProcess.directory[0] = '\0';
  // The cases put the bad record at the start, in the middle and at the end of the file. In the
  // shown text control bytes and the backslash appear as \x and two hex digits, so a newline
  // becomes \x0A and a literal backslash cannot be mistaken for the start of an escape.
  struct Case {
    const char *what;
    std::string node, service;
    int at;  // where among the three good records it stands
    std::string shown;  // node:... service:... as the log line shows them
  } cases[] = {
      {"node that leaves the directory", "..", "SVC", 1, "node:.. service:SVC"},
      {"node with a slash", "a/b", "SVC", 0, "node:a/b service:SVC"},
      {"service with a slash", "c", "x/y", 3, "node:c service:x/y"},
      {"service that is \"..\"", "c", "..", 2, "node:c service:.."},
      {"node holding \"..\"", "x..y", "SVC", 1, "node:x..y service:SVC"},
      {"backslash in the node", "a\\b", "SVC", 1, "node:a\\x5Cb service:SVC"},
      {"newline in the node", "c\nMSG [MYSVC_ST] forged", "SVC", 1,
       "node:c\\x0AMSG [MYSVC_ST] forged service:SVC"},
      {"escape in the service", "c", "S\x1b[2J", 1, "node:c service:S\\x1B[2J"},
      {"empty node", "", "SVC", 1, "node: service:SVC"},
      {"empty service", "c", "", 1, "node:c service:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The log is emptied for each case, so the count of exactly one line below belongs to this
    // load alone.
    log.Clear();
    // The good records differ in their words 10, 11, 12 and their paused flags 1, 0, 1, so a
    // record that landed in the wrong slot or took a neighbour's fields is noticed.
    std::vector<std::string> records = {storeRecord("good0", "RX", 10, 1),
                                        storeRecord("good1.plant", "RX", 11, 0),
                                        storeRecord("good2", "RX2", 12, 1)};
    // Position 3 is the end of the vector and simply appends. The bad record carries the word 99,
    // which none of the good ones has.
    records.insert(records.begin() + c.at, storeRecord(c.node, c.service, 99, 0));
    std::string name = path("TAVRO_STORE_LIST.MYSVC");
    WriteFile(name, storeList(records));
    auto loaded = std::make_unique<StoreListTable>();
    StatusBlock st;
    loadStoreList(loaded.get(), name.c_str(), &st);
    EXPECT_EQ(st.code[0], -1) << st.code[0];
    // An ASSERT, since the loop below goes on to read three slots that mean nothing if the count
    // is wrong.
    ASSERT_EQ(loaded->count, 3);
    const char *nodes[] = {"good0", "good1.plant", "good2"};
    const char *files[] = {"TAVRO_STORE_good0.RX", "TAVRO_STORE_good1.RX",
                           "TAVRO_STORE_good2.RX2"};
    for (int i = 0; i < 3; ++i) {
      const StoreListEntry &e = loaded->entries[i];
      EXPECT_STREQ(e.msgDest.node, nodes[i]);
      // The second node is "good1.plant" but its file is TAVRO_STORE_good1.RX: the entry keeps the
      // full node while the file name uses only the part before the first dot.
      EXPECT_EQ(std::string(e.FileName), dir + files[i]);
      EXPECT_EQ(e.existsInList, 1);
      EXPECT_EQ(e.reservedWord, 10 + i);  // each record's own fields in its slot
      EXPECT_EQ(e.isPaused, i == 1 ? 0 : 1);
    }
    EXPECT_EQ(loaded->entries[3].existsInList, 0);
    // The slot in the message is the record's position in the file, not a slot of the loaded
    // table, where the good records have closed the gap.
    std::string line = "HV.77 Store task skipped store list slot " + std::to_string(c.at) + " (" +
                       c.shown + "): the destination cannot make a store file name";
    EXPECT_EQ(log.Count(line), 1) << log.All();
    for (const LogLine &l : log.Lines()) {
      if (l.text.find("skipped") == std::string::npos) continue;
      // No byte below 0x20 may reach the log, or a name with a newline could start a line of its
      // own. The cast is needed because a plain char may be signed, and bytes from 0x80 up would
      // then compare as negative.
      for (char ch : l.text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << l.text;
    }

    // The next save leaves the skipped record out for good.
    saveStoreList(loaded.get(), name.c_str(), &st);
    ASSERT_LE(st.code[0], 0);
    auto again = std::make_unique<StoreListTable>();
    // Without this the skip line of the first load would still be counted and the check for 0
    // would fail.
    log.Clear();
    loadStoreList(again.get(), name.c_str(), &st);
    EXPECT_EQ(again->count, 3);
    EXPECT_EQ(log.Count("skipped store list slot"), 0);
  }
}

TEST_F(ListFileTest, StoreListOfUnsafeDestinationsOnlyLoadsEmpty) {
  gProcess.directory[0] = '\0';
  std::string name = path("TAVRO_STORE_LIST.MYSVC");
  // One record is refused for its node and the other for its service, so both fields are checked
  // even when no good record is present.
  WriteFile(name, storeList({storeRecord("..", "A", 0, 0), storeRecord("b", "/", 0, 0)}));
  StatusBlock st;
  loadStoreList(store.get(), name.c_str(), &st);
  EXPECT_EQ(st.code[0], -1);  // no failure: start-up goes on with an empty list
  EXPECT_EQ(store->count, 0);
  EXPECT_EQ(store->entries[0].existsInList, 0);
  EXPECT_EQ(log.Count("skipped store list slot 0 (node:.. service:A)"), 1) << log.All();
  EXPECT_EQ(log.Count("skipped store list slot 1 (node:b service:/)"), 1) << log.All();

  // A skipped record does not excuse a damaged one: that still fails the
  // load and leaves nothing.
  WriteFile(name, storeList({storeRecord("good", "RX", 0, 0), storeRecord("..", "A", 0, 0),
                             storeRecord("good2", "RX", 0, 0)})
                      .substr(0, 12 + 3 * 1152 - 1));
  // The file is cut one byte short in its third record. By then the first record has been accepted
  // and the second skipped, so the failure has to take the accepted entry out of slot 0 again.
  loadStoreList(store.get(), name.c_str(), &st);
  EXPECT_EQ(st.code[0], kErrStoreLoadEntry);
  EXPECT_EQ(store->count, 0);
  EXPECT_EQ(store->entries[0].existsInList, 0);
  EXPECT_EQ(store->entries[1].existsInList, 0);
}

// A missing scan or unsol list file counts as an empty list and gives -1, whereas a missing store
// list file gets a code of its own that callers can tell apart from a failed read.
TEST_F(ListFileTest, MissingFilesAndMissingNames) {
  StatusBlock st;
  loadScanList(scan.get(), filters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), 0, &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_EQ(scan->count, 0);
  loadUnsolList(unsol.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  EXPECT_EQ(st.code[0], -1);
  loadStoreList(store.get(), path("TAVRO_STORE_LIST.MYSVC").c_str(), &st);
  EXPECT_EQ(st.code[0], kErrNoStoreListFile);
  EXPECT_EQ(log.Count("Load. Open READONLY scan file " + path("TAVRO_STORE_LIST.MYSVC")), 1);

  // A plain file where a directory should be is another open failure.
  WriteFile(path("plain.Q"), "x");
  // The path runs through a plain file, so the open fails for a reason other than a missing file
  // and must not be taken for an empty list.
  std::string dirFile = path("plain.Q/TAVRO_UNSOL_LIST");
  // The lambdas give the six loads and saves one signature, so each is tried with a null and with
  // an empty name, and the two must give different codes.
  struct Case {
    const char *what;
    std::function<void(const char *, StatusBlock *)> call;
    int32_t noName, emptyName;
  } cases[] = {
      {"scan load", [&](const char *n, StatusBlock *s) { loadScanList(scan.get(), filters.get(), n, 0, s); }, kErrScanLoadNoName, kErrScanLoadEmptyName},
      {"unsol load", [&](const char *n, StatusBlock *s) { loadUnsolList(unsol.get(), n, s); }, kErrUnsolLoadNoName, kErrUnsolLoadEmptyName},
      {"store load", [&](const char *n, StatusBlock *s) { loadStoreList(store.get(), n, s); }, kErrStoreLoadNoName, kErrStoreLoadEmptyName},
      {"scan save", [&](const char *n, StatusBlock *s) { saveScanList(scan.get(), filters.get(), n, s); }, kErrScanSaveNoName, kErrScanSaveEmptyName},
      {"unsol save", [&](const char *n, StatusBlock *s) { saveUnsolList(unsol.get(), n, s); }, kErrUnsolSaveNoName, kErrUnsolSaveEmptyName},
      {"store save", [&](const char *n, StatusBlock *s) { saveStoreList(store.get(), n, s); }, kErrStoreSaveNoName, kErrStoreSaveEmptyName},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.call(nullptr, &st);
    EXPECT_EQ(st.code[0], c.noName);
    c.call("", &st);
    EXPECT_EQ(st.code[0], c.emptyName);
  }
  loadUnsolList(unsol.get(), dirFile.c_str(), &st);
  EXPECT_EQ(st.code[0], kErrUnsolLoadOpen);
}

TEST_F(ListFileTest, UnsolSaveCompactsEntriesIntoSlotsFromZero) {
  // The count is one past the highest slot in use, 9, and so covers the unused slots between the
  // three entries as well.
  unsol->count = 10;
  for (int slot : {0, 5, 9}) {
    unsol->entries[slot].inUse = 1;
    unsol->entries[slot].listId = 100 + slot;
  }
  StatusBlock st;
  saveUnsolList(unsol.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0);
  // Only the three used entries are written: 12 bytes of header and 3 * 140 of records, 432 in
  // all, although count is 10.
  EXPECT_EQ(ReadFile(path("TAVRO_UNSOL_LIST.MYSVC")).size(), 12u + 3 * 140u);
  auto loaded = std::make_unique<UnsolListTable>();
  loadUnsolList(loaded.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0);
  EXPECT_EQ(loaded->count, 3);
  // The ids 100, 105 and 109 name the slots the entries came from, so this shows that compaction
  // keeps their order.
  EXPECT_EQ(loaded->entries[0].listId, 100);
  EXPECT_EQ(loaded->entries[1].listId, 105);
  EXPECT_EQ(loaded->entries[2].listId, 109);
}

TEST_F(ListFileTest, SavingAnEmptiedListDeletesItsFile) {
  std::string name = path("TAVRO_STORE_LIST.MYSVC");
  StatusBlock st;
  saveStoreList(store.get(), name.c_str(), &st);  // nothing there, nothing to do
  EXPECT_EQ(st.code[0], -1);
  EXPECT_EQ(log.Count("Save store. No messages to save. Open READONLY file " + name), 1);
  EXPECT_EQ(log.Count("marked delete file found"), 0);

  store->count = 1;
  store->entries[0].existsInList = 1;
  store->entries[0].msgDest = MakeAddress("c", "S");
  // Cleared on purpose: the save sets isAcked in the table in memory as well, which is checked
  // after it.
  store->entries[0].isAcked = 0;
  saveStoreList(store.get(), name.c_str(), &st);
  ASSERT_LE(st.code[0], 0);
  EXPECT_EQ(store->entries[0].isAcked, 1);
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_EQ(log.Count("Messages to save. Open READ|WRITE|CREATE file " + name), 1);

  // Only the flag is cleared and count stays 1, so the save has to decide that the list is empty
  // from the entries and not from the count.
  store->entries[0].existsInList = 0;
  saveStoreList(store.get(), name.c_str(), &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_EQ(log.Count("Save store. No messages to save, marked delete file found " + name), 1);

  // The same path for the unsol list: a first save creates the file, and the second finds no entry
  // in use and removes it.
  unsol->count = 1;
  unsol->entries[0].inUse = 1;
  saveUnsolList(unsol.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  unsol->entries[0].inUse = 0;
  saveUnsolList(unsol.get(), path("TAVRO_UNSOL_LIST.MYSVC").c_str(), &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_FALSE(std::filesystem::exists(path("TAVRO_UNSOL_LIST.MYSVC")));
}

TEST_F(ListFileTest, ScanListSavesAndLoadsBackAsItWas) {
  std::string req = getRequest(12, 2);
  // Slot 3 with count 4 leaves three unused slots in front, so the entry and its filter must both
  // move to slot 0 and still belong together after the load.
  ScanListEntry &e = scan->entries[3];
  e.listId = -12;
  e.frequency = -20;
  e.replyDest = MakeAddress("client1", "RX");
  e.reqSource = MakeAddress("client1", "RQ");
  e.requestSize = static_cast<uint32_t>(req.size());
  // Allocated with malloc because the fixture releases requestCopy with free.
  e.requestCopy = static_cast<char *>(malloc(req.size()));
  memcpy(e.requestCopy, req.data(), req.size());
  e.inUse = 1;
  e.collaborative = 1;
  scan->count = 4;
  ChangeFilter &f = filters->filters[3];
  f.tagCount = 2;
  f.deadbands = static_cast<TavroDeadband *>(calloc(2, sizeof(TavroDeadband)));
  // The second deadband is the one filled in and later compared, so a loader that read only the
  // first or mixed up their order would be caught.
  f.deadbands[1] = TavroDeadband{2, 3.5f};
  f.lastStatuses = static_cast<uint32_t *>(calloc(6, 4));
  f.lastValues = static_cast<char *>(calloc(8, 1));
  f.lastValuesSize = 8;

  StatusBlock st;
  saveScanList(scan.get(), filters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  // The new contents are written under a temporary name first; once the save has succeeded that
  // file must be gone, having taken the place of the old one.
  EXPECT_FALSE(std::filesystem::exists(path(".new~TAVRO_SCAN_LIST.MYSVC")));
  // Loading into separate tables means the checks below see what came from the file and not what
  // was set up above.
  auto back = std::make_unique<ScanListTable>();
  auto backFilters = std::make_unique<ChangeFilterTable>();
  loadScanList(back.get(), backFilters.get(), path("TAVRO_SCAN_LIST.MYSVC").c_str(), 0, &st);
  ASSERT_LE(st.code[0], 0) << st.code[0];
  ASSERT_EQ(back->count, 1);
  EXPECT_EQ(back->entries[0].listId, -12);
  EXPECT_EQ(back->entries[0].frequency, -20);
  EXPECT_STREQ(back->entries[0].replyDest.service, "RX");
  EXPECT_EQ(back->entries[0].collaborative, 1);
  // The request is binary and may contain zero bytes, so it is compared over its stored size and
  // not as a C string.
  EXPECT_EQ(std::string(back->entries[0].requestCopy, back->entries[0].requestSize), req);
  EXPECT_EQ(backFilters->filters[0].tagCount, 2);
  EXPECT_EQ(backFilters->filters[0].deadbands[1].kind, 2u);
  EXPECT_FLOAT_EQ(backFilters->filters[0].deadbands[1].value, 3.5f);
  EXPECT_EQ(backFilters->filters[0].lastValuesSize, 8u);
  // These tables are local to the test and TearDown does not know them, so their buffers are
  // released here.
  std::free(back->entries[0].requestCopy);
  clearChangeFilter(&backFilters->filters[0]);
}

TEST_F(ListFileTest, ListFileNamesComeFromTheDataDirectory) {
  ServiceAddress dlgp = MakeAddress("node1", "MYSVC");
  EXPECT_EQ(std::string(scanListFileName(&dlgp)), dir + "TAVRO_SCAN_LIST.MYSVC");
  EXPECT_EQ(std::string(unsolListFileName(&dlgp)), dir + "TAVRO_UNSOL_LIST.MYSVC");
  EXPECT_EQ(std::string(storeListFileName(&dlgp)), dir + "TAVRO_STORE_LIST.MYSVC");
  EXPECT_EQ(scanListFileName(nullptr), nullptr);

  // The directory takes 1 + 1010 + 1 = 1012 characters and the file name TAVRO_STORE_LIST.MYSVC
  // adds 22, which makes 1034. The result is null and not a shortened path, which would name some
  // other file.
  std::string longDir = "/" + std::string(1010, 'd') + "/";  // fits the record, not the name
  env.Set("TAVRO_DATA_DIR", longDir);
  EXPECT_EQ(storeListFileName(&dlgp), nullptr);
}

TEST_F(ListFileTest, StoreFileNamesRefuseNamesThatLeaveTheDirectory) {
  // The first two cases show that a separator is added to "/q" but not doubled for "/q/". A ".."
  // is refused as a whole name and also inside a longer one.
  struct Case {
    const char *directory, *node, *service, *expected;  // expected null: refused
  } cases[] = {
      {"/q", "client.a.b", "CLI", "/q/TAVRO_STORE_client.CLI"},
      {"/q/", "c", "S", "/q/TAVRO_STORE_c.S"},
      {"/q", "", "S", nullptr},
      {"/q", "c", "", nullptr},
      {"/q", "c", "..", nullptr},
      {"/q", "..", "S", nullptr},
      {"/q", "a/b", "S", nullptr},
      {"/q", "c", "x/../y", nullptr},
      {"/q", "c\n", "S", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.node) + "|" + c.service);
    snprintf(gProcess.directory, sizeof gProcess.directory, "%s", c.directory);
    ServiceAddress a = MakeAddress(c.node, c.service);
    const char *name = MakeStoreFileName(&a);
    if (c.expected == nullptr)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, c.expected);
  }
  // With no directory set, the name falls back to the data directory that the fixture provides.
  gProcess.directory[0] = '\0';
  ServiceAddress a = MakeAddress("c", "S");
  EXPECT_EQ(std::string(MakeStoreFileName(&a)), dir + "TAVRO_STORE_c.S");
}

// Two destinations share a store file exactly when the transport delivers
// them to one subject: the node counts up to its first "." and no choice of
// name collides with another node's file.
TEST_F(ListFileTest, StoreFileNamesFollowWhereTheTransportDelivers) {
  snprintf(gProcess.directory, sizeof gProcess.directory, "/q/");
  // HW.5826 and HW.1 both come down to HW and share a file, while HW_5826 is a node of its own.
  // A_B.C and A.B_C look alike but give A_B and A, so they must stay apart.
  struct Case {
    const char *a, *b;
  } pairs[] = {
      {"HW.5826", "HW_5826"}, {"HW.5826", "HW"},      {"HW.5826", "HW.1"},
      {"A.B.C", "A_B_C"},     {"A.B.C", "A.B"},       {"A.B.C", "A"},
      {"A_B.C", "A.B_C"},     {"HW.", "HW"},          {"HW", "HW_"},
      {"a-b.c", "a-b"},       {"HW5826", "HW_5826"},
  };
  for (const Case &c : pairs) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ServiceAddress a = MakeAddress(c.a, "TAVRO_CLIENT"), b = MakeAddress(c.b, "TAVRO_CLIENT");
    // Copied into strings so that the comparison below looks at the characters and not at the
    // pointers.
    std::string nameA = MakeStoreFileName(&a), nameB = MakeStoreFileName(&b);
    // The expected answer is taken from the transport's own subject function and not written into
    // the table, so the test fails if either side changes its rule for dotted nodes.
    bool sameSubject = tavro::wire::service_subject(c.a, "TAVRO_CLIENT") ==
                       tavro::wire::service_subject(c.b, "TAVRO_CLIENT");
    EXPECT_EQ(nameA == nameB, sameSubject) << nameA << " " << nameB;
  }
  // A node without "." keeps the name its stored queue already has.
  ServiceAddress plain = MakeAddress("HW_5826", "TAVRO_CLIENT");
  EXPECT_STREQ(MakeStoreFileName(&plain), "/q/TAVRO_STORE_HW_5826.TAVRO_CLIENT");
  ServiceAddress dotted = MakeAddress("HW.5826", "TAVRO_CLIENT");
  EXPECT_STREQ(MakeStoreFileName(&dotted), "/q/TAVRO_STORE_HW.TAVRO_CLIENT");
  // Nothing is left of a node that starts with ".".
  ServiceAddress none = MakeAddress(".5826", "TAVRO_CLIENT");
  // The part before the first dot is empty, so the name is refused just as an empty node is.
  EXPECT_EQ(MakeStoreFileName(&none), nullptr);
  gProcess.directory[0] = '\0';
}

// Names at and around the 32-byte limit: one that fills its field without
// a NUL is refused (the transport takes no such name, and cut it would be
// another's), and of the names that are taken, two share a store file
// exactly when they are the same destination and the same subject.
TEST_F(ListFileTest, NamesThatDoNotFitAreRefusedNotCut) {
  snprintf(gProcess.directory, sizeof gProcess.directory, "/q/");
  const std::string n30(30, 'N'), n31(31, 'N');
  // Fills the fields byte by byte so that a 32-character name can occupy its field with no NUL
  // after it. The memset supplies the NUL for shorter names, and the min keeps a longer one from
  // running past the field.
  auto address = [](const std::string &node, const std::string &service) {
    ServiceAddress a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(a.node, node.data(), std::min<size_t>(node.size(), TAVRO_NAME_LEN));
    std::memcpy(a.service, service.data(), std::min<size_t>(service.size(), TAVRO_NAME_LEN));
    return a;
  };
  const std::string s31(31, 'S');
  // A name of 31 characters still leaves room for its NUL and one of 32 does not. The node made of
  // 30 letters and ".X" is refused too, although only 30 characters come before its dot: the limit
  // applies to the whole field.
  struct Case {
    std::string node, service;
    bool fits;
  } names[] = {
      {n30, "TAVRO_CLIENT", true},         {n31, "TAVRO_CLIENT", true},
      {n31 + "X", "TAVRO_CLIENT", false},  {n31 + " ", "TAVRO_CLIENT", false},
      {n31 + ".", "TAVRO_CLIENT", false},  {n30 + "X", "TAVRO_CLIENT", true},
      {n30 + " ", "TAVRO_CLIENT", true},   {n30 + ".X", "TAVRO_CLIENT", false},
      {n31, s31, true},                    {n31, s31 + "X", false},
      {"N", s31 + "S", false},             {n30 + "n", "TAVRO_CLIENT", true},
  };
  for (const Case &c : names) {
    SCOPED_TRACE(c.node + "|" + c.service);
    ServiceAddress a = address(c.node, c.service);
    EXPECT_EQ(addressFits(&a), c.fits ? 1 : 0);
    EXPECT_EQ(MakeStoreFileName(&a) != nullptr, c.fits);
  }
  // Compares each pair in both orders, and each name with itself, so equality is tested as well as
  // difference.
  for (const Case &x : names) {
    for (const Case &y : names) {
      // A refused name has a null file name, from which no std::string may be built.
      if (!x.fits || !y.fits) continue;
      SCOPED_TRACE(x.node + "|" + x.service + " vs " + y.node + "|" + y.service);
      ServiceAddress a = address(x.node, x.service), b = address(y.node, y.service);
      std::string nameA = MakeStoreFileName(&a), nameB = MakeStoreFileName(&b);
      bool sameSubject = tavro::wire::service_subject(x.node, x.service) ==
                         tavro::wire::service_subject(y.node, y.service);
      EXPECT_EQ(nameA == nameB, sameSubject);
      // Address comparison, file name and transport subject must agree, or two entries could feed
      // one queue or one destination could be split over two.
      EXPECT_EQ(sameServiceAddress(&a, &b) == 1, sameSubject);
    }
  }
  gProcess.directory[0] = '\0';
}

// A list saved while dotted nodes had a file of their own may name one
// delivered node twice; only its first record is kept, so no two
// ForwardThreads share a queue.
TEST_F(ListFileTest, StoreListRecordsOfOneDeliveredNodeLoadOnce) {
  gProcess.directory[0] = '\0';
  // HW.5826 is delivered to HW, so the third record repeats the first under another spelling.
  // HW_5826 is a different node and must be kept.
  std::vector<std::string> records = {storeRecord("HW.5826", "RX", 10, 1),
                                      storeRecord("HW_5826", "RX", 11, 0),
                                      storeRecord("HW", "RX", 12, 0)};
  std::string name = path("TAVRO_STORE_LIST.MYSVC");
  WriteFile(name, storeList(records));
  auto loaded = std::make_unique<StoreListTable>();
  StatusBlock st;
  loadStoreList(loaded.get(), name.c_str(), &st);
  EXPECT_EQ(st.code[0], -1) << st.code[0];
  ASSERT_EQ(loaded->count, 2);
  EXPECT_STREQ(loaded->entries[0].msgDest.node, "HW.5826");
  EXPECT_EQ(std::string(loaded->entries[0].FileName), dir + "TAVRO_STORE_HW.RX");
  EXPECT_STREQ(loaded->entries[1].msgDest.node, "HW_5826");
  EXPECT_EQ(std::string(loaded->entries[1].FileName), dir + "TAVRO_STORE_HW_5826.RX");
  EXPECT_TRUE(log.Has("HV.77 Store task skipped store list slot 2 (node:HW service:RX): an "
                      "earlier slot has the same destination"))
      << log.All();
}

TEST_F(ListFileTest, StoreListFindsOneEntryPerDestination) {
  clearStoreList(store.get());
  // The count of a cleared list makes the search cover the whole table, while a count of 3 further
  // down limits it to three slots.
  EXPECT_EQ(SearchBound(store->count), kListSlots);
  store->count = 3;
  store->entries[0].existsInList = 1;
  store->entries[0].msgDest = MakeAddress("client", "SVC");
  store->entries[1].existsInList = 0;  // freed
  store->entries[2].existsInList = 1;
  store->entries[2].msgDest = MakeAddress("other", "SVC");
  // The lookup goes through an index, and entries written straight into the table are not in it
  // until it is rebuilt.
  reindexStoreList(store.get());  // written directly
  EXPECT_EQ(SearchBound(store->count), 3);
  struct Case {
    const char *node, *service;
    int32_t found, freeSlot;
  } cases[] = {
      {"client", "SVC", 0, -1},
      {"client.plant.local", "SVC", 0, -1},  // a dotted suffix is the same node
      {"CLIENT", "SVC", -1, 1},               // letter case is not
      {"other", "SVC", 2, 1},
      {"client", "SVC2", -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.node) + "|" + c.service);
    ServiceAddress a = MakeAddress(c.node, c.service);
    // Starts at a value that no case expects, so a lookup that misses without setting the free
    // slot is noticed.
    int32_t freeSlot = 99;
    EXPECT_EQ(findStoreListEntry(store.get(), &a, &freeSlot), c.found);
    // The free slot matters only on a miss. Slot 1 was freed between two used ones, and it is the
    // one to be offered for reuse.
    if (c.found < 0) {
      EXPECT_EQ(freeSlot, c.freeSlot);
    }
  }
  store->entries[2].existsInList = 2;  // only 1 marks an entry
  // After a change to a single entry it is enough to update the index for that slot. The
  // destination that was found in slot 2 before is no longer found.
  noteStoreListSlot(store.get(), 2);
  ServiceAddress other = MakeAddress("other", "SVC");
  EXPECT_EQ(findStoreListEntry(store.get(), &other, nullptr), -1);
}

}  // namespace
