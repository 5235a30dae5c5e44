// The storing path: from a reply and the request lists to store records.
#include "store/store_reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "base/process_counters.h"
#include "forward/destination_counters.h"
#include "forward/forward_codes.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "lists/scan_list.h"
#include "lists/list_files.h"
#include "lists/list_index.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro_test.h"
#include "store/reply_buffer.h"
#include "store/reply_buffer_testing.h"
#include "store/batch.h"
#include "store/store_codes.h"
#include "queues/sf_queue_objects.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

// The odd 123 milliseconds show that the store time is cut to whole seconds: 1700000000.
constexpr uint64_t kClockMs = 1700000000123ull;

class StoreReplyTest : public StoreFixture {};

// The replies carry list ids -7 and 7 while the entry has 7, and both are stored: the sign does
// not matter for the match. Two replies for one destination share one store list entry and one
// queue, in the order they came.
TEST_F(StoreReplyTest, GetReplyIsStoredWithItsStoreTimeForTheReplyDestination) {
  // Set before storing, since the record takes its time when it is made. TearDown sets the clock
  // back to 0.
  tavro_test_set_clock_ms(kClockMs);
  ServiceAddress dest = MakeAddress("CLIENT.SITE", "APP_IN");
  addScanEntry(0, 7, 10, client_, dest);
  char *r1 = buildReply(TAVRO_TT_GET, -7, {i32("CNT.A", 1)}, client_, store_);
  char *r2 = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 2)}, client_, store_);
  EXPECT_EQ(store(r1), 0);
  EXPECT_EQ(store(r2), 0);

  // One entry for the node the transport delivers to: cut at its first dot.
  ASSERT_EQ(gStoreList.count, 1);
  const StoreListEntry &e = gStoreList.entries[0];
  EXPECT_EQ(e.existsInList, 1);
  // No send has succeeded yet, so the entry does not count as connected.
  EXPECT_EQ(e.isComOk, 0);
  EXPECT_EQ(e.existsInDisk, 0);
  EXPECT_EQ(e.maxPeriod, gProcess.maxTimeInQueue);
  EXPECT_EQ(FieldName(e.msgDest.node), "CLIENT");
  // The file name is made of the shortened node, a dot and the service, below the data directory.
  EXPECT_EQ(std::string(e.FileName), dir_ + "TAVRO_STORE_CLIENT.APP_IN");
  // Making a new entry also saves the store list to its own file.
  EXPECT_TRUE(std::filesystem::exists(storeListFileName(&gProcess.dlgpAddress)));
  EXPECT_NE(log_->DiagWithId(7066), nullptr);

  // The queue index is the slot of the store list entry, so 0 here is the entry checked above.
  std::vector<std::vector<char>> records = drain(0);
  ASSERT_EQ(records.size(), 2u);
  char *sent[] = {r1, r2};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(StoreTimeOf(records[i]), kClockMs / 1000);
    // A record is four bytes longer than its message. The message starts at byte 4, which is why
    // the tests add 4 before reading a header field.
    ASSERT_EQ(records[i].size(), 4 + TAVRO_SERVER_MSGSIZE(sent[i]));
    EXPECT_EQ(std::memcmp(records[i].data() + 4, sent[i], records[i].size() - 4), 0);
    // The stored copy names the node it is for.
    EXPECT_EQ(FieldName(records[i].data() + 4 + TAVRO_OFF_REPDEST), "CLIENT.SITE");
  }
  // The test owns the messages it builds. They are freed after the comparison, which still reads
  // them.
  TAVRO_SERVER_FREEMSG(r1);
  TAVRO_SERVER_FREEMSG(r2);
}

// An unsolicited reply is looked up in the unsolicited list and goes to the entry's declared
// address. The service UNS_IN differs from the requester's APP, so a mix-up of the two would show.
TEST_F(StoreReplyTest, UnsolicitedReplyGoesToTheDeclaredAddress) {
  addUnsolEntry(0, 12, client_, MakeAddress("CLIENT", "UNS_IN"));
  char *r = buildReply(TAVRO_TT_UNS, -12, {f32("RAMP.A", 1.5f)}, client_, store_);
  EXPECT_EQ(store(r), 0);
  EXPECT_EQ(FieldName(gStoreList.entries[0].msgDest.service), "UNS_IN");
  const LogLine *line = log_->DiagWithId(7067);
  ASSERT_NE(line, nullptr);
  // An unsolicited entry has no frequency, so its line must not print one.
  EXPECT_EQ(line->text.find("Frequency"), std::string::npos);
  EXPECT_NE(line->text.find("\n  Destination node = CLIENT"), std::string::npos);
  EXPECT_EQ(drain(0).size(), 1u);
  TAVRO_SERVER_FREEMSG(r);
}

// Replies that cannot be stored fail with their code and change nothing.
TEST_F(StoreReplyTest, RefusedRepliesTable) {
  // Both lists hold a matching entry, so a row fails for the reason it names and not because a
  // list is empty.
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"));
  addUnsolEntry(0, 12, client_, MakeAddress("CLIENT", "APP"));
  // findLine is true for a GET that matches no entry. An unsolicited reply fails with the same
  // code but without that line.
  struct Row {
    const char *what;
    uint32_t transType;
    int32_t listId;
    int change;  // 0 none, 1 priority 0, 2 body cut short, 3 other source
    int32_t code;
    bool findLine;
  };
  const Row rows[] = {
      {"GET without a scan entry", TAVRO_TT_GET, 8, 0, kErrNoMatchingEntry, true},
      {"UNS without an unsol entry", TAVRO_TT_UNS, 13, 0, kErrNoMatchingEntry, false},
      {"GET from another source", TAVRO_TT_GET, 7, 3, kErrNoMatchingEntry, true},
      {"GET with a bad header", TAVRO_TT_GET, 7, 1, kErrGetReplyRejected, false},
      {"UNS with a bad header", TAVRO_TT_UNS, 12, 1, kErrUnsReplyRejected, false},
      {"GET body cut short", TAVRO_TT_GET, 7, 2, kErrGetReplyRejected, false},
      {"UNS body cut short", TAVRO_TT_UNS, 12, 2, kErrUnsReplyRejected, false},
  };
  for (const Row &row : rows) {
    // Without this, a line logged by an earlier row would satisfy or spoil the checks of this one.
    log_->Clear();
    // An entry matches by list id and requester together, so the right id from OTHER finds
    // nothing.
    ServiceAddress src = row.change == 3 ? MakeAddress("OTHER", "APP") : client_;
    char *r = buildReply(row.transType, row.listId, {i32("CNT.A", 1), i32("CNT.B", 2)}, src,
                         store_);
    if (row.change == 1) tavro::wr32(r + TAVRO_OFF_PRIORITY, 0);
    // The buffer keeps its length and the header claims five bytes less, so parsing runs out
    // before the end of the body.
    if (row.change == 2) tavro::wr32(r + TAVRO_OFF_SIZE, TAVRO_SERVER_MSGSIZE(r) - 5);
    EXPECT_EQ(store(r), row.code) << row.what;
    EXPECT_EQ(log_->Has("Store Process error finding send reply in scan list; listid"),
              row.findLine)
        << row.what;
    // A bad header is refused before the body is looked at, and leaves the header dump in the log.
    if (row.change == 1) {
      EXPECT_TRUE(log_->Has("will NOT be stored")) << row.what;
    }
    // A refused reply must not leave a store list entry behind.
    EXPECT_EQ(gStoreList.count, 0) << row.what;
    TAVRO_SERVER_FREEMSG(r);
  }
}

// A list id comes from the network: the most negative one, which has no
// positive twin, matches only itself, and the largest matches no entry of
// the most negative.
TEST_F(StoreReplyTest, MostNegativeListIdMatchesOnlyItself) {
  // Slot 0 of both lists holds an ordinary id with another service, so a lookup that settles for
  // the first entry would store for OTHER. Negating -2147483648 overflows 32 bits, so a match that
  // ignores the sign needs care here: 2147483647 must not be taken for its twin.
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "OTHER"));
  addScanEntry(1, INT32_MIN, 10, client_, MakeAddress("CLIENT", "GET_MIN"));
  addUnsolEntry(0, 12, client_, MakeAddress("CLIENT", "OTHER"));
  addUnsolEntry(1, INT32_MIN, client_, MakeAddress("CLIENT", "UNS_MIN"));
  struct Row {
    uint32_t transType;
    int32_t listId;
    int32_t code;
    const char *service;  // of the destination stored for; null: none
  } rows[] = {
      {TAVRO_TT_GET, INT32_MIN, 0, "GET_MIN"},
      {TAVRO_TT_UNS, INT32_MIN, 0, "UNS_MIN"},
      {TAVRO_TT_GET, INT32_MAX, kErrNoMatchingEntry, nullptr},
      {TAVRO_TT_UNS, INT32_MAX, kErrNoMatchingEntry, nullptr},
  };
  for (const Row &row : rows) {
    // The rows add up: the count goes from 0 to 1 and then 2, and stays at 2 for the two refused
    // replies. The value before the call is also the slot a new entry gets.
    int32_t before = gStoreList.count;
    char *r = buildReply(row.transType, row.listId, {i32("CNT.A", 1)}, client_, store_);
    EXPECT_EQ(store(r), row.code) << row.listId;
    if (row.service != nullptr) {
      ASSERT_EQ(gStoreList.count, before + 1) << row.service;
      EXPECT_EQ(FieldName(gStoreList.entries[before].msgDest.service), row.service);
    } else {
      EXPECT_EQ(gStoreList.count, before) << row.listId;
    }
    TAVRO_SERVER_FREEMSG(r);
  }
}

TEST_F(StoreReplyTest, EmptyListsFindNothing) {
  // A matching entry beyond the count is not in use as far as storing goes.
  addScanEntry(3, 7, 10, client_, MakeAddress("CLIENT", "APP"));
  // addScanEntry has raised the count to 4 and noted slot 3 in the index. Setting the count back
  // leaves the index as it was, so the lookup has to hold what it finds there against the count.
  gScanList.count = 0;
  char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 1)}, client_, store_);
  EXPECT_EQ(store(r), kErrNoMatchingEntry);
  TAVRO_SERVER_FREEMSG(r);
}

TEST_F(StoreReplyTest, PolledDeclarationStoresOnlyChanges) {
  // The negative frequency goes with a polled declaration, and the reply's id 9 matches the
  // entry's -9. The filter has two tags and a record of 8 bytes, one float of 4 bytes each, with a
  // deadband of 0.5.
  addScanEntry(0, -9, -10, client_, MakeAddress("CLIENT", "APP"), 0, 2, 8, {1, 0.5f});
  char *first = buildReply(TAVRO_TT_GET, 9, {f32("A", 1.0f), f32("B", 2.0f)}, client_, store_);
  char *same = buildReply(TAVRO_TT_GET, 9, {f32("A", 1.0f), f32("B", 2.0f)}, client_, store_);
  char *moved = buildReply(TAVRO_TT_GET, 9, {f32("A", 1.0f), f32("B", 3.0f)}, client_, store_);
  // With no earlier values to compare against, both tags count as changed and are stored.
  EXPECT_EQ(store(first), 0);
  EXPECT_NE(log_->DiagWithId(7065), nullptr);
  StatusBlock status;
  Batch batch = Batch::AtOnce();
  // Called through storeIn because the outcome matters here: nothing was stored and nothing failed
  // either.
  EXPECT_EQ(storeIn(batch, same, &status), StoreOutcome::kNothingToStore);
  EXPECT_EQ(status.code[0], -1);  // nothing changed: an empty block
  EXPECT_NE(log_->DiagWithId(7064), nullptr);
  // B moves from 2.0 to 3.0, which is more than 0.5, while A stays at 1.0. The second record
  // therefore names B alone.
  EXPECT_EQ(store(moved), 0);

  std::vector<std::vector<char>> records = drain(0);
  ASSERT_EQ(records.size(), 2u);
  ParsedReply p1 = parseReply(records[0].data() + 4), p2 = parseReply(records[1].data() + 4);
  // What is queued is not the GET reply itself but an unsolicited message built from the changed
  // tags.
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(records[0].data() + 4), static_cast<uint32_t>(TAVRO_TT_UNS));
  EXPECT_EQ(p1.names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(p2.names, (std::vector<std::string>{"B"}));

  // A reply that does not fit the filter is refused and stores nothing.
  char *three = buildReply(TAVRO_TT_GET, 9, {f32("A", 5), f32("B", 5), f32("C", 5)}, client_,
                           store_);
  // Three tags do not fit a filter made for two. The mismatch has to be found before the values
  // are compared, since the filter's arrays have room for two tags.
  EXPECT_EQ(store(three), kErrReplyNotConverted);
  // The earlier drain emptied the queue, so a record found now could come from the refused reply
  // alone.
  EXPECT_EQ(drain(0).size(), 0u);
  for (char *m : {first, same, moved, three}) TAVRO_SERVER_FREEMSG(m);
}

// One reply becomes a separate record for each configured node, with the service taken from the
// entry's reply destination.
TEST_F(StoreReplyTest, CollaborativeEntryIsStoredForEveryNode) {
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"), 1);
  config_.nodeNames = {"NODEA", "NODEB", "NODEC"};
  // NODEB already has its entry, in slot 0.
  ServiceAddress b = MakeAddress("NODEB", "APP");
  char *warm = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 0)}, client_, store_);
  // Storing once with NODEB alone gives that node slot 0, so the next reply meets one known
  // destination and two new ones.
  config_.nodeNames = {"NODEB"};
  ASSERT_EQ(store(warm), 0);
  config_.nodeNames = {"NODEA", "NODEB", "NODEC"};
  char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 1)}, client_, store_);
  ASSERT_EQ(store(r), 0);
  // NODEB keeps its slot although it comes second in the list, and NODEA and NODEC get slots 1 and
  // 2 in the order of the configuration.
  ASSERT_EQ(gStoreList.count, 3);
  // Compares the whole address, so the unused bytes of the name fields have to match as well.
  EXPECT_EQ(std::memcmp(&gStoreList.entries[0].msgDest, &b, sizeof b), 0);
  const char *expect[] = {"NODEB", "NODEA", "NODEC"};
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(FieldName(gStoreList.entries[i].msgDest.node), expect[i]);
    EXPECT_EQ(FieldName(gStoreList.entries[i].msgDest.service), "APP");
  }
  StopForwardThreads();
  for (int32_t i = 0; i < 3; i++) {
    std::vector<std::vector<char>> recs = drain(i);
    // NODEB's queue holds the earlier reply and this one, the others just this one.
    ASSERT_EQ(recs.size(), i == 0 ? 2u : 1u) << expect[i];
    // A copy names its own node as reply destination. Had one message been shared by all, the
    // three queues would show the same name.
    EXPECT_EQ(FieldName(recs.back().data() + 4 + TAVRO_OFF_REPDEST), expect[i]);
  }
  TAVRO_SERVER_FREEMSG(warm);
  TAVRO_SERVER_FREEMSG(r);
}

// A collaborative reply is stored for every destination that can take it:
// one whose name cannot make a store file name drops it for itself alone,
// counted, with one line a minute however many replies it drops.
TEST_F(StoreReplyTest, ADestinationThatDropsCostsTheOthersNothing) {
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"), 1);
  config_.nodeNames = {"NODEA", "BAD/NODE", "NODEC"};
  // These counters belong to the process and outlive a test, so they start from 0 here.
  ResetProcessCounters();
  const int kReplies = 5;
  for (int i = 0; i < kReplies; i++) {
    char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", i)}, client_, store_);
    StatusBlock status;
    Batch batch = Batch::AtOnce();
    // Two destinations stored the reply and one dropped it. The heavier outcome is reported, with
    // the code of the destination that failed.
    EXPECT_EQ(storeIn(batch, r, &status), StoreOutcome::kDropped) << i;
    EXPECT_EQ(status.code[0], kErrBadDestinationName) << i;
    TAVRO_SERVER_FREEMSG(r);
  }
  EXPECT_EQ(log_->Count("refused destination node:BAD/NODE service:APP"), 1) << log_->All();
  // A destination with a bad name gets no store list entry, so there are no destination counters
  // for it and the drop is counted for the process: once a reply, 5 in all.
  EXPECT_EQ(gProcessCounters.droppedNoEntry.load(), static_cast<uint64_t>(kReplies));
  // NODEA and NODEC take slots 0 and 1. The bad name between them uses up no slot.
  ASSERT_EQ(gStoreList.count, 2);
  StopForwardThreads();
  for (int32_t i = 0; i < 2; i++) {
    // The bad node comes before NODEC in the list, so five records in slot 1 show that the loop
    // went on after the drop.
    EXPECT_EQ(drain(i).size(), static_cast<size_t>(kReplies)) << i;
    EXPECT_EQ(DestinationCountersOf(i)->stored.load(), static_cast<uint64_t>(kReplies));
  }
}

// The node list is empty by default. Such an entry falls back to its own reply destination, or the
// reply would be stored for nobody.
TEST_F(StoreReplyTest, CollaborativeEntryWithoutNodesStoresOnce) {
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"), 1);
  char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 1)}, client_, store_);
  ASSERT_EQ(store(r), 0);
  EXPECT_EQ(gStoreList.count, 1);
  EXPECT_EQ(FieldName(gStoreList.entries[0].msgDest.node), "CLIENT");
  TAVRO_SERVER_FREEMSG(r);
}

TEST_F(StoreReplyTest, NoTagInfoStoresDummyNames) {
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"));
  char *r = buildReply(TAVRO_TT_GET, 7, {i32("TAGNAME1", 1), i32("TAGNAME2", 2)}, client_,
                       store_);
  ASSERT_EQ(store(r, 1), 0);
  std::vector<std::vector<char>> recs = drain(0);
  ASSERT_EQ(recs.size(), 1u);
  // Each name of 8 characters and its terminator takes 9 bytes and is replaced by "-" and a
  // terminator, 2 bytes. That saves 7 bytes a tag, 14 for the two.
  EXPECT_EQ(recs[0].size(), 4 + TAVRO_SERVER_MSGSIZE(r) - 2 * 7);
  // The names come last in the message. The length is given because the expected bytes hold zeros,
  // at which a string comparison would stop.
  EXPECT_EQ(std::memcmp(recs[0].data() + recs[0].size() - 4, "-\0-\0", 4), 0);
  TAVRO_SERVER_FREEMSG(r);
}

// The largest message a record holds, and one byte more.
TEST_F(StoreReplyTest, MessageSizeLimit) {
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"));
  char *probe = buildReply(TAVRO_TT_GET, 7, {str("STR.BIG", "", 1)}, client_, store_);
  // The size with a string of length 1. One more character adds one byte, so a length of size -
  // base + 1 gives a message of exactly the size wanted.
  uint32_t base = TAVRO_SERVER_MSGSIZE(probe);
  TAVRO_SERVER_FREEMSG(probe);
  struct Row {
    uint32_t size;
    int32_t code;
  };
  // The four bytes in front of the message count towards the limit: 20971516 + 4 = 20971520 just
  // fits, and 20971517 + 4 = 20971521 is one too many.
  for (Row row : {Row{20971516, 0}, Row{20971517, kErrRecordTooLarge}}) {
    log_->Clear();
    char *r = buildReply(TAVRO_TT_GET, 7, {str("STR.BIG", "x", row.size - base + 1)}, client_,
                         store_);
    // Confirms the arithmetic above. If it were off, the limit would be tested at the wrong size.
    ASSERT_EQ(TAVRO_SERVER_MSGSIZE(r), row.size);
    EXPECT_EQ(store(r), row.code) << row.size;
    const LogLine *line = log_->DiagWithId(7076);
    EXPECT_EQ(line != nullptr, row.code != 0) << row.size;
    if (line) {
      EXPECT_NE(line->text.find("HV.77 Store task found message too large for store file"),
                std::string::npos);
      // The size logged is that of the record and not of the message, so it can be compared
      // directly with the maximum below it.
      EXPECT_NE(line->text.find("\n  Message size     = 20971521"), std::string::npos);
      EXPECT_NE(line->text.find("\n  Maximum size     = 20971520"), std::string::npos);
    }
    TAVRO_SERVER_FREEMSG(r);
  }
  // The refused reply leaves nothing in the queue, not even a part of it.
  std::vector<std::vector<char>> recs = drain(0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size(), 20971520u);
  // The destination's counters tell the one stored from the one dropped:
  // too large for it, the reply is lost for it alone, not refused.
  const DestinationCounters *counted = DestinationCountersOf(0);
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->stored.load(), 1u);
  EXPECT_EQ(counted->dropped.load(), 1u);
  EXPECT_EQ(counted->refused.load(), 0u);
}

// The node becomes part of a file name, so a name that cannot form one is refused before an entry
// or a file is made. The last name holds a line feed, which the log writes as \x0A so that it
// cannot split the line in two.
TEST_F(StoreReplyTest, DestinationThatWouldLeaveTheDirectoryIsRefused) {
  struct Case {
    const char *node, *shown;  // the node, and as the log line shows it
  } cases[] = {{"..", ".."}, {"a/b", "a/b"}, {"", ""}, {"c\nMSG [X]", "c\\x0AMSG [X]"}};
  for (const Case &c : cases) {
    const char *node = c.node;
    // Clears the entry of the case before, so slot 0 can be filled again with the next node.
    clearScanList(&gScanList, &gChangeFilters);
    log_->Clear();
    addScanEntry(0, 7, 10, client_, MakeAddress(node, "APP"));
    char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 1)}, client_, store_);
    EXPECT_EQ(store(r), kErrBadDestinationName) << node;
    EXPECT_TRUE(log_->Has(std::string("refused destination node:") + c.shown + " service:APP"))
        << log_->All();
    EXPECT_EQ(gStoreList.count, 0);
    // The count alone would not show a slot that was filled in and then given up, so the slot is
    // checked as well.
    EXPECT_EQ(gStoreList.entries[0].existsInList, 0);
    TAVRO_SERVER_FREEMSG(r);
  }
  // The directory is still empty after all four cases: there is no queue file and no saved store
  // list, here or from an earlier case.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator{}),
            0);
}

// Replies for nodes the transport delivers to one place share an entry and
// a queue; nodes it tells apart never do, whatever their names look like
// once dots are gone.
TEST_F(StoreReplyTest, DestinationsShareAQueueOnlyWhenDeliveredAlike) {
  // The node is cut at its first dot, so HW.5826 and HW both end in entry 0, and A.B.C and A.B in
  // entry 2. HW_5826 and A_B_C have no dot and keep entries of their own; turning dots into
  // underscores would have merged them with the dotted names.
  struct Case {
    const char *node;
    int32_t entry;  // the store list entry the reply is expected in
    const char *file;
  } cases[] = {
      {"HW.5826", 0, "TAVRO_STORE_HW.TAVRO_CLIENT"},
      {"HW_5826", 1, "TAVRO_STORE_HW_5826.TAVRO_CLIENT"},
      {"HW", 0, "TAVRO_STORE_HW.TAVRO_CLIENT"},
      {"A.B.C", 2, "TAVRO_STORE_A.TAVRO_CLIENT"},
      {"A_B_C", 3, "TAVRO_STORE_A_B_C.TAVRO_CLIENT"},
      {"A.B", 2, "TAVRO_STORE_A.TAVRO_CLIENT"},
  };
  int32_t listId = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    clearScanList(&gScanList, &gChangeFilters);
    // The scan list is rebuilt with a new list id for each case, so a reply can match none but the
    // entry made for it.
    addScanEntry(0, listId, 10, client_, MakeAddress(c.node, "TAVRO_CLIENT"));
    char *r = buildReply(TAVRO_TT_GET, listId, {i32("CNT.A", listId)}, client_, store_);
    EXPECT_EQ(store(r), 0);
    EXPECT_EQ(std::string(gStoreList.entries[c.entry].FileName), dir_ + c.file);
    TAVRO_SERVER_FREEMSG(r);
    listId++;
  }
  ASSERT_EQ(gStoreList.count, 4);
  const char *nodes[] = {"HW", "HW_5826", "A", "A_B_C"};
  // Stopped before the entries are read, so no thread works on them meanwhile.
  StopForwardThreads();
  for (int32_t i = 0; i < 4; i++) {
    EXPECT_EQ(FieldName(gStoreList.entries[i].msgDest.node), nodes[i]);
    std::vector<std::vector<char>> recs = drain(i);
    std::vector<std::string> named;
    for (const std::vector<char> &rec : recs)
      named.push_back(FieldName(rec.data() + 4 + TAVRO_OFF_REPDEST));
    // Built in the order of the cases, which is the order of storing. For entry 0 that gives
    // HW.5826 and then HW.
    std::vector<std::string> expected;
    for (const Case &c : cases)
      if (c.entry == i) expected.push_back(c.node);
    // Each stored copy still names the node as it was asked for.
    EXPECT_EQ(named, expected) << nodes[i];
  }
}

TEST_F(StoreReplyTest, FullStoreListIsRefused) {
  // The entries are written straight into the list, without queues or threads, since a full list
  // is all that matters here. The numbered names keep the addresses distinct.
  for (int32_t i = 0; i < kListSlots; i++) {
    StoreListEntry &e = gStoreList.entries[i];
    e.existsInList = 1;
    e.msgDest = MakeAddress(("N" + std::to_string(i)).c_str(), "APP");
  }
  gStoreList.count = kListSlots;
  // Writing to the entries goes past the lookup index. It is rebuilt once the count is set, or
  // lookups would work from the state before.
  reindexStoreList(&gStoreList);
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"));
  char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 1)}, client_, store_);
  EXPECT_EQ(store(r), kErrStoreListFull);
  EXPECT_TRUE(log_->Has("store list slots are in use"));
  // A refused destination must leave the count alone: one more would point past the last slot.
  EXPECT_EQ(gStoreList.count, kListSlots);
  TAVRO_SERVER_FREEMSG(r);
}

// Slots 0 and 2 are in use and slot 1 is free below the count of 3. The new destination takes slot
// 1 and the count stays at 3. Appending each time would use up the list although slots had been
// freed.
TEST_F(StoreReplyTest, ReusesAFreedSlotWithoutRaisingTheCount) {
  gStoreList.entries[0].existsInList = 1;
  gStoreList.entries[0].msgDest = MakeAddress("OTHER", "APP");
  gStoreList.entries[1].existsInList = 0;
  gStoreList.entries[2].existsInList = 1;
  gStoreList.entries[2].msgDest = MakeAddress("THIRD", "APP");
  gStoreList.count = 3;
  reindexStoreList(&gStoreList);
  addScanEntry(0, 7, 10, client_, MakeAddress("CLIENT", "APP"));
  char *r = buildReply(TAVRO_TT_GET, 7, {i32("CNT.A", 1)}, client_, store_);
  EXPECT_EQ(store(r), 0);
  EXPECT_EQ(gStoreList.count, 3);
  EXPECT_EQ(FieldName(gStoreList.entries[1].msgDest.node), "CLIENT");
  TAVRO_SERVER_FREEMSG(r);
}

// A message of `size` bytes whose header frames it.
std::vector<char> rawMessage(uint32_t size, uint32_t tag) {
  // The rest stays zero, as these tests hand messages straight to the buffer and the queue. The
  // size must at least cover the size field, which is written without a check.
  std::vector<char> m(size, 0);
  tavro::wr32(m.data() + TAVRO_OFF_SIZE, size);
  // The tag at byte 8 tells the copies apart after they have been queued. It is left out when the
  // message is too short to hold it.
  if (size >= 12) tavro::wr32(m.data() + 8, tag);
  return m;
}

TEST_F(StoreReplyTest, FullReplyBufferDropsItsOldestCopy) {
  StatusBlock status;
  // The queue is made directly at index 4 and the store list has no entry in use there, so no
  // forward thread belongs to it.
  CreateSFQueue((dir_ + "TAVRO_STORE_X.Y").c_str(), 4, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE,
                0, "", "", "", &status);
  // A code of 0 or below means that nothing failed; an empty block has -1 there.
  ASSERT_LE(status.code[0], 0);
  std::snprintf(gStoreList.entries[4].FileName, sizeof gStoreList.entries[4].FileName, "%s",
                (dir_ + "TAVRO_STORE_X.Y").c_str());
  // 260 is more than the buffer's slots, so the first copies are pushed out by the later ones.
  for (uint32_t i = 1; i <= 260; i++) BufferSFMessage(4, rawMessage(16, i).data());
  const ReplyBuffer *b = GetReplyBuffer(4);
  ASSERT_NE(b, nullptr);
  // first and next are running numbers and not slot positions. Their difference is the number of
  // copies held.
  EXPECT_EQ(b->next - b->first, kReplyBufferSlots);
  EXPECT_TRUE(log_->Has("the reply buffer was full"));
  Batch batch = Batch::AtOnce();
  FlushSFMessages(4, batch, &status);
  // Queued, though no ForwardThread notes it: reported as a failure, the
  // reply would be refused and stored again when it comes back.
  EXPECT_LE(status.code[0], 0) << status.code[0];
  std::vector<std::vector<char>> recs = drain(4);
  ASSERT_EQ(recs.size(), kReplyBufferSlots);
  // With n slots, the copies left are 260 - n + 1 up to 260, oldest first. This checks both which
  // copies were given up and that the flush keeps their order.
  for (size_t i = 0; i < recs.size(); i++)
    EXPECT_EQ(tavro::rd32(recs[i].data() + 4 + 8), 260 - kReplyBufferSlots + 1 + i);
  // Flushing starts the numbering again from 0. The pointer fetched before the flush is still the
  // slot's buffer.
  EXPECT_EQ(b->next, 0u);
}

// Every copy is tried, and a copy that failed is not hidden by one queued
// after it: the caller decides by the failure.
TEST_F(StoreReplyTest, FlushReportsTheFailureOfAnEarlierCopy) {
  StatusBlock status;
  CreateSFQueue((dir_ + "TAVRO_STORE_X.Z").c_str(), 6, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE,
                0, "", "", "", &status);
  ASSERT_LE(status.code[0], 0);
  // A record adds four bytes, so MAX_SF_MESSAGE_SIZE - 3 comes to one more than the largest
  // record. Buffering takes the copy all the same, and the failure appears when it is flushed.
  BufferSFMessage(6, rawMessage(MAX_SF_MESSAGE_SIZE - 3, 1).data());  // one byte too many
  BufferSFMessage(6, rawMessage(16, 2).data());
  Batch batch = Batch::AtOnce();
  FlushSFMessages(6, batch, &status);
  // The second copy was queued after the first had failed. A status started afresh for each copy
  // would end without a failure, and the lost copy would go unnoticed.
  EXPECT_EQ(status.code[0], kErrRecordTooLarge);
  std::vector<std::vector<char>> recs = drain(6);
  ASSERT_EQ(recs.size(), 1u);
  // Tag 2 shows that the flush went on after the failure.
  EXPECT_EQ(tavro::rd32(recs[0].data() + 4 + 8), 2u);
}

// A reply stored at once goes in behind the copies its destination's
// buffer still holds, and with the buffer empty it is stored without one.
TEST_F(StoreReplyTest, StoreNowKeepsTheOrderBehindBufferedCopies) {
  StatusBlock status;
  CreateSFQueue((dir_ + "TAVRO_STORE_X.W").c_str(), 7, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE,
                0, "", "", "", &status);
  ASSERT_LE(status.code[0], 0);
  Batch batch = Batch::AtOnce();
  // The buffer is still empty, so the message goes straight to the queue.
  StoreSFMessageNow(7, rawMessage(16, 1).data(), batch, &status);
  EXPECT_LE(status.code[0], 0) << status.code[0];
  EXPECT_EQ(GetReplyBuffer(7), nullptr) << "no buffer made for a reply stored at once";
  BufferSFMessage(7, rawMessage(16, 2).data());
  BufferSFMessage(7, rawMessage(16, 3).data());
  // Copies 2 and 3 are waiting, so they are flushed before message 4 is queued. Without that, 4
  // would be sent ahead of them.
  StoreSFMessageNow(7, rawMessage(16, 4).data(), batch, &status);
  EXPECT_LE(status.code[0], 0) << status.code[0];
  // Too large by one byte. The failure is reported and the four records already queued stay as
  // they are.
  StoreSFMessageNow(7, rawMessage(MAX_SF_MESSAGE_SIZE - 3, 5).data(), batch, &status);
  EXPECT_EQ(status.code[0], kErrRecordTooLarge);
  std::vector<std::vector<char>> recs = drain(7);
  ASSERT_EQ(recs.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) {
    // Four bytes in front and the message of 16, whether it went through the buffer or not, so
    // both ways make the same kind of record.
    EXPECT_EQ(recs[i].size(), 4u + 16u);
    EXPECT_EQ(tavro::rd32(recs[i].data() + 4 + 8), i + 1);
  }
  const ReplyBuffer *b = GetReplyBuffer(7);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->next, 0u) << "the buffer is emptied by the reply behind it";
}

TEST_F(StoreReplyTest, ReplyBufferKeepsOlderCopiesOnlyWithinItsWindow) {
  // Nothing is flushed here, so slot 5 needs no queue. Copy 1 is given up once 120000 bytes of
  // newer messages stand behind it, while copy 2, with 80000 behind it, is kept.
  for (uint32_t i = 1; i <= 4; i++) BufferSFMessage(5, rawMessage(40000, i).data());
  const ReplyBuffer *b = GetReplyBuffer(5);
  ASSERT_NE(b, nullptr);
  // One copy given up and four taken in leave copies 2 to 4. The slots were far from full, so it
  // was the bytes that decided.
  EXPECT_EQ(b->first, 1u);
  EXPECT_EQ(b->next, 4u);
  EXPECT_TRUE(log_->Has("newer messages filled the window"));
}

}  // namespace
