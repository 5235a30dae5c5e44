// Collaborative refresh, resume and forward status over the store list:
// what each does to the entries, their store queues and the list file.
#include "store/collaborative_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "lists/list_files.h"
#include "lists/store_list.h"
#include "lists/list_index.h"
#include "platform/tavro/tavro_test.h"
#include "queues/sf_queue_objects.h"
#include "queues/stored_record.h"
#include "store/batch.h"
#include "store/collaborative_control_testing.h"
#include "store/reply_buffer.h"
#include "store_fixture.h"
#include "tests/support/wait_for.h"

using namespace storetest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kPause = TAVRO_TT_COLLAB_PAUSE_SOURCE;
constexpr uint32_t kGet = TAVRO_TT_GET;

const char *kSaveLine = "task saved store list to file";

// A destination as a test sets it up: its slot, node, size limit, pause
// fields, and the transaction types of the records already in its queue.
struct Dest {
  int32_t index;
  const char *node;
  const char *service;
  // A nonzero limit marks the destination as preallocated: on departure its entry stays in the
  // list, where an entry with 0 goes.
  int32_t maxSize;
  int32_t isPaused;
  int32_t pauseRequested;
  std::vector<uint32_t> queued;
};

class CollaborativeControlTest : public StoreFixture {
 protected:
  void TearDown() override {
    SetPauseRecordBuilder(nullptr);
    StoreFixture::TearDown();
  }

  void writeCollaborative(const Pairs &pairs) {
    std::ofstream out(dir_ + "collaborative.conf", std::ios::trunc);
    for (const auto &[node, partner] : pairs) out << node << ' ' << partner << '\n';
  }

  // The entry, its queue and its thread (held while hold_), with the
  // records of d.queued.
  void addDestination(const Dest &d) {
    StoreListEntry &e = gStoreList.entries[d.index];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.FileName, sizeof e.FileName, "%sTAVRO_STORE_%s.%s", dir_.c_str(), d.node,
                  d.service);
    e.FileHandle = -1;
    e.msgDest = MakeAddress(d.node, d.service);
    e.existsInList = 1;
    e.existsInDisk = 1;
    e.maxSize = d.maxSize;
    e.maxPeriod = gProcess.maxTimeInQueue;
    e.isPaused = d.isPaused;
    e.pauseRequested = d.pauseRequested;
    if (gStoreList.count <= d.index) gStoreList.count = d.index + 1;
    noteStoreListSlot(&gStoreList, d.index);
    StatusBlock status;
    CreateSFQueue(e.FileName, d.index, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "",
                  &status);
    ASSERT_LE(status.code[0], 0);
    SpawnForwardThread(d.index, e, &status);
    ASSERT_LE(status.code[0], 0);
    if (hold_) SetForwardingPaused(d.index, true);
    for (uint32_t type : d.queued) queueOne(d.index, type);
  }

  // A record of that transaction type queued as the storing path does.
  void queueOne(int32_t index, uint32_t type) {
    char *msg = nullptr;
    StatusBlock status;
    if (type == kPause)
      TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(&gProcess.storeAddress, &gProcess.storeAddress, &msg,
                                        &status);
    else
      msg = buildReply(TAVRO_TT_GET, 1, {i32("CNT.A", 1)}, client_, store_);
    ASSERT_NE(msg, nullptr);
    BufferSFMessage(index, msg);
    Batch batch = Batch::AtOnce();
    FlushSFMessages(index, batch, &status);
    ASSERT_LE(status.code[0], 0);
    TAVRO_SERVER_FREEMSG(msg);
  }

  // Ends the threads and takes the transaction types of the index's queue.
  std::vector<uint32_t> queuedTypes(int32_t index) {
    std::vector<uint32_t> types;
    for (const std::vector<char> &r : drain(index))
      types.push_back(TAVRO_SERVER_TRANSTYPE(const_cast<char *>(storedMessage(r.data()))));
    return types;
  }

  int saves() const { return log_->Count(kSaveLine); }

  // Takes the messages the threads have sent; how many there were.
  int takeSent() {
    int n = 0;
    char *msg = nullptr;
    // Taken messages are gone from the test library, so a caller that polls has to add up the
    // counts.
    while (tavro_test_take_sent(&msg) > 0) {
      // A pause record is for the ForwardThread itself and must not reach a destination.
      EXPECT_NE(TAVRO_SERVER_TRANSTYPE(msg), kPause);
      std::free(msg);
      n++;
    }
    return n;
  }

  // A held thread reads nothing, so its queue keeps every record it is
  // given, pause records included.
  bool hold_ = false;

  // The saved store list, read back.
  std::unique_ptr<StoreListTable> savedList() {
    // On the heap because a table of kListSlots entries is large for a stack; it is cleared first
    // so that the load starts from an empty list.
    auto saved = std::make_unique<StoreListTable>();
    clearStoreList(saved.get());
    StatusBlock status;
    loadStoreList(saved.get(), storeListFileName(&gProcess.dlgpAddress), &status);
    return saved;
  }
};

// ---- Refresh ------------------------------------------------------------

struct After {
  int32_t index;
  int32_t existsInList;
  int32_t pauseRequested;
  std::vector<uint32_t> queued;
};

// The pairs in before are what config_ has loaded, those in after are what the refresh finds on
// disk. A node in after alone has joined, one in before alone has departed, and the refresh acts
// on those two groups.
struct RefreshCase {
  const char *name;
  Pairs before, after;
  std::vector<Dest> dests;
  // Entries are matched by node across services, and each is paused once: with A and B both
  // joining on P, APP1 and APP2 get one record each, not two.
  std::vector<After> expected;
  int saves;  // store list saves of the refresh
};

void PrintTo(const RefreshCase &c, std::ostream *os) { *os << c.name; }

class Refresh : public CollaborativeControlTest,
                public ::testing::WithParamInterface<RefreshCase> {};

// The order matters: the old pairs are loaded, the destinations are built, and then the file
// changes under config_, so the refresh has a difference to find. Clearing the log just before it
// leaves the setup out of the save count.
TEST_P(Refresh, ChangesEntriesAndQueuesAndSavesOnceWhenSomethingChanged) {
  const RefreshCase &c = GetParam();
  hold_ = true;
  writeCollaborative(c.before);
  config_.Load();
  for (const Dest &d : c.dests) addDestination(d);
  writeCollaborative(c.after);
  log_->Clear();

  PauseCollaborativeSources(&config_);

  EXPECT_EQ(saves(), c.saves) << log_->All();
  for (const After &a : c.expected) {
    const StoreListEntry &e = gStoreList.entries[a.index];
    EXPECT_EQ(e.existsInList, a.existsInList) << "entry " << a.index;
    EXPECT_EQ(e.pauseRequested, a.pauseRequested) << "entry " << a.index;
  }
  // Taking the queues ends the threads, so this follows the checks of the entries in a loop of its
  // own.
  for (const After &a : c.expected)
    EXPECT_EQ(queuedTypes(a.index), a.queued) << "entry " << a.index;
}

// In the first row B joins with partner Q: entry 1 gets a pause record behind its two replies,
// while A and P are untouched. In the second A is gone, so its entry and two records go; B merely
// changes from Q to R, which is no join and pauses nothing. A partner with isPaused 1 gets no
// record, one with just pauseRequested 1 gets another. Where A departs and is also B's new
// partner, maxSize 100 keeps the entry, emptied and then paused, and maxSize 0 drops it unpaused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refresh,
    ::testing::Values(
        RefreshCase{"joined_node_pauses_its_partner_behind_what_is_stored",
                    {{"A", "P"}},
                    {{"A", "P"}, {"B", "Q"}},
                    {{0, "P", "APP", 0, 0, 0, {kGet}},
                     {1, "Q", "APP", 0, 0, 0, {kGet, kGet}},
                     {2, "A", "APP", 0, 0, 0, {}}},
                    {{0, 1, 0, {kGet}}, {1, 1, 1, {kGet, kGet, kPause}}, {2, 1, 0, {}}},
                    1},
        RefreshCase{"departed_node_leaves_the_list_with_its_queue",
                    {{"A", "P"}, {"B", "Q"}},
                    {{"B", "R"}},
                    {{0, "A", "APP", 0, 0, 0, {kGet, kGet}}, {1, "R", "APP", 0, 0, 0, {}}},
                    {{0, 0, 0, {}}, {1, 1, 0, {}}},
                    1},
        RefreshCase{"changed_partner_pauses_nothing",
                    {{"A", "P"}},
                    {{"A", "Q"}},
                    {{0, "P", "APP", 0, 0, 0, {}}, {1, "Q", "APP", 0, 0, 0, {}}},
                    {{0, 1, 0, {}}, {1, 1, 0, {}}},
                    0},
        RefreshCase{"partner_already_paused_gets_no_second_record",
                    {{"A", "P"}},
                    {{"A", "P"}, {"B", "Q"}},
                    {{0, "Q", "APP", 0, 1, 1, {kGet}}},
                    {{0, 1, 1, {kGet}}},
                    0},
        RefreshCase{"partner_with_a_pause_pending_gets_a_second_record",
                    {{"A", "P"}},
                    {{"A", "P"}, {"B", "Q"}},
                    {{0, "Q", "APP", 0, 0, 1, {kGet, kPause}}},
                    {{0, 1, 1, {kGet, kPause, kPause}}},
                    1},
        RefreshCase{"partner_shared_by_two_joined_nodes_gets_one_record_per_entry",
                    {},
                    {{"A", "P"}, {"B", "P"}},
                    {{0, "P", "APP1", 0, 0, 0, {}}, {1, "P", "APP2", 0, 0, 0, {}}},
                    {{0, 1, 1, {kPause}}, {1, 1, 1, {kPause}}},
                    1},
        RefreshCase{"preallocated_departed_entry_is_kept_emptied_and_paused",
                    {{"A", "X"}},
                    {{"B", "A"}},
                    {{0, "A", "APP", 100, 0, 0, {kGet, kGet}}},
                    {{0, 1, 1, {kPause}}},
                    1},
        RefreshCase{"departed_entry_without_preallocation_is_not_paused",
                    {{"A", "X"}},
                    {{"B", "A"}},
                    {{0, "A", "APP", 0, 0, 0, {kGet}}},
                    {{0, 0, 0, {}}},
                    1},
        RefreshCase{"case_counts_in_node_names",
                    {{"A", "P"}},
                    {{"a", "p"}},
                    {{0, "A", "APP", 0, 0, 0, {kGet}}, {1, "P", "APP", 0, 0, 0, {}}},
                    {{0, 0, 0, {}}, {1, 1, 0, {}}},
                    1}),
    [](const ::testing::TestParamInfo<RefreshCase> &info) { return info.param.name; });

// A departs with two entries that end differently: APP has no size limit and its file is deleted,
// KEEP has maxSize 100 and its file stays. B joins, so Q is paused. The new file holds one pair,
// hence the total of 1.
TEST_F(CollaborativeControlTest, RefreshWritesTheLinesOfWhatItDid) {
  hold_ = true;
  writeCollaborative({{"A", "X"}});
  config_.Load();
  addDestination({0, "A", "APP", 0, 0, 0, {}});
  addDestination({1, "A", "KEEP", 100, 0, 0, {}});
  addDestination({2, "Q", "APP", 0, 0, 0, {}});
  writeCollaborative({{"B", "Q"}});
  log_->Clear();
  PauseCollaborativeSources(&config_);

  std::vector<std::string> lines = log_->Texts("MSG", gProcess.storeService);
  auto has = [&](const std::string &text) {
    for (const std::string &l : lines)
      if (l == text) return true;
    return false;
  };
  EXPECT_TRUE(has("Tavro Collaborative - HV.77 Store task notified to remove Store file\n"
                  "  List Entry   = 0\n  Store File   = " + dir_ + "TAVRO_STORE_A.APP"))
      << log_->All();
  EXPECT_TRUE(has("Tavro Collaborative - Deleting store file."));
  EXPECT_TRUE(has("Tavro Collaborative - Ignoring physical delete of preallocated store file."));
  EXPECT_TRUE(has("Tavro Collaborative - Posted TAVRO_TT_COLLAB_PAUSE_SOURCE message for "
                  "Node: Q, Service: APP"));
  EXPECT_EQ(log_->Count("Collaborative information loaded from configuration file. Total "
                        "Nodes in collaborative are 1, Status:0 "),
            1);
}

// One failed build must not stop the refresh: entry 0 keeps pauseRequested 0 and its single reply,
// entry 1 is paused as usual, and the list is saved for that one change.
TEST_F(CollaborativeControlTest, FailedPauseRecordBuildLeavesTheEntryAndGoesOn) {
  hold_ = true;
  static int builds;
  builds = 0;
  SetPauseRecordBuilder([](const ServiceAddress *src, const ServiceAddress *dest, char **msg,
                           StatusBlock *status) {
    // The test is true for the first call alone, which leaves a null message and a loaded status
    // block; later calls go to the normal builder.
    if (builds++ == 0) {
      TAVRO_SERVER_INITBLK(status);
      *msg = nullptr;
      TAVRO_SERVER_LDBLK(12, 99, status);
      return;
    }
    TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(src, dest, msg, status);
  });
  writeCollaborative({});
  config_.Load();
  addDestination({0, "Q", "APP", 0, 0, 0, {kGet}});
  addDestination({1, "R", "APP", 0, 0, 0, {kGet}});
  writeCollaborative({{"A", "Q"}, {"B", "R"}});
  log_->Clear();
  PauseCollaborativeSources(&config_);

  EXPECT_EQ(gStoreList.entries[0].pauseRequested, 0);
  EXPECT_EQ(gStoreList.entries[1].pauseRequested, 1);
  EXPECT_EQ(log_->Texts("BLK", gProcess.storeService).size(), 1u) << log_->All();
  EXPECT_EQ(log_->Count("Posted TAVRO_TT_COLLAB_PAUSE_SOURCE message for Node: Q"), 0);
  EXPECT_EQ(saves(), 1);
  EXPECT_EQ(queuedTypes(0), (std::vector<uint32_t>{kGet}));
  EXPECT_EQ(queuedTypes(1), (std::vector<uint32_t>{kGet, kPause}));
}

// ---- The three operations at the bounds of the list ---------------------

TEST_F(CollaborativeControlTest, EmptyStoreListIsLeftAlone) {
  writeCollaborative({});
  config_.Load();
  writeCollaborative({{"A", "P"}});
  log_->Clear();
  EXPECT_EQ(StoreListScanCount(), 0);
  PauseCollaborativeSources(&config_);
  ResumeCollaborativeForwarding();
  int32_t named = 7;
  EXPECT_EQ(GetCollaborativePauseStatus(&named), 0);
  EXPECT_EQ(named, -1);
  EXPECT_EQ(saves(), 0);
  EXPECT_EQ(log_->Count("Tavro Collaborative - "), 1);  // the load line alone
  EXPECT_EQ(config_.nodeNames, (std::vector<std::string>{"A"}));
}

TEST_F(CollaborativeControlTest, FullStoreListIsExaminedToItsLastEntryAndSavedOnce) {
  for (int32_t i = 0; i < kListSlots; i++) {
    StoreListEntry &e = gStoreList.entries[i];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.FileName, sizeof e.FileName, "%sTAVRO_STORE_N%d.APP", dir_.c_str(), i);
    e.msgDest = MakeAddress("N" + std::to_string(i), "APP");
    e.existsInList = 1;
  }
  gStoreList.count = kListSlots;
  reindexStoreList(&gStoreList);
  int32_t last = kListSlots - 1;
  hold_ = true;
  std::string lastNode = "N" + std::to_string(last);
  addDestination({last, lastNode.c_str(), "APP", 0, 0, 0, {}});
  writeCollaborative({});
  config_.Load();
  writeCollaborative({{"A", lastNode}});
  tavro_test_set_diag(0);  // a save's table of 15000 entries is not wanted here
  log_->Clear();
  EXPECT_EQ(StoreListScanCount(), kListSlots);

  PauseCollaborativeSources(&config_);
  EXPECT_EQ(gStoreList.entries[last].pauseRequested, 1);
  int32_t named = -1;
  EXPECT_EQ(GetCollaborativePauseStatus(&named), 1);
  EXPECT_EQ(named, last);
  EXPECT_EQ(savedList()->entries[last].pauseRequested, 1);

  ResumeCollaborativeForwarding();
  EXPECT_EQ(savedList()->entries[last].pauseRequested, 0);
  // Released, the thread meets the record queued by the refresh.
  EXPECT_TRUE(log_->WaitForLine("Tavro Collaborative - TAVRO_TT_COLLAB_PAUSE_SOURCE processed for " +
                                std::string(gStoreList.entries[last].FileName)));
  EXPECT_EQ(GetCollaborativePauseStatus(&named), 0);
  EXPECT_EQ(named, -1);
}

// ---- Forward status ------------------------------------------------------

struct StatusCase {
  const char *name;
  std::vector<Dest> dests;
  int32_t result;
  // Slot of the last entry with a requested pause, whether in effect or not, or -1 for none.
  int32_t named;
  int lines;  // "IsPaused status" lines
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class PauseStatus : public CollaborativeControlTest,
                    public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PauseStatus, IsOneWhileARequestedPauseHasNotTakenEffect) {
  const StatusCase &c = GetParam();
  for (const Dest &d : c.dests) addDestination(d);
  log_->Clear();
  int32_t named = 99;
  EXPECT_EQ(GetCollaborativePauseStatus(&named), c.result);
  EXPECT_EQ(named, c.named);
  EXPECT_EQ(log_->Count("Tavro Collaborative - IsPaused status of forward queue for Node: "),
            c.lines);
  EXPECT_EQ(GetCollaborativePauseStatus(nullptr), c.result);
}

// The last row has requests at slots 0, 2 and 5, so three lines are logged. Only slot 2 is still
// waiting, which makes the result 1, yet the slot named is 5, the last one requested. Slot 3 has
// no request and is passed over, as is an entry with isPaused 1 and pauseRequested 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PauseStatus,
    ::testing::Values(
        StatusCase{"nothing_requested", {{0, "P", "APP", 0, 0, 0, {}}}, 0, -1, 0},
        StatusCase{"pending", {{0, "P", "APP", 0, 0, 1, {}}}, 1, 0, 1},
        StatusCase{"taken_effect", {{0, "P", "APP", 0, 1, 1, {}}}, 0, 0, 1},
        StatusCase{"paused_after_an_early_resume_is_not_looked_at",
                   {{0, "P", "APP", 0, 1, 0, {}}}, 0, -1, 0},
        StatusCase{"one_pending_among_others_names_the_last_requested",
                   {{0, "P", "A0", 0, 1, 1, {}},
                    {2, "P", "A2", 0, 0, 1, {}},
                    {3, "P", "A3", 0, 0, 0, {}},
                    {5, "P", "A5", 0, 1, 1, {}}},
                   1, 5, 3}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

// The last number is the entry's isPaused, 1 here because the requested pause is in effect.
TEST_F(CollaborativeControlTest, StatusLineNamesNodeServiceAndIsPaused) {
  addDestination({0, "P", "APP", 0, 1, 1, {}});
  log_->Clear();
  GetCollaborativePauseStatus(nullptr);
  EXPECT_TRUE(log_->Has("Tavro Collaborative - IsPaused status of forward queue for Node: P, "
                        "Service: APP is 1"))
      << log_->All();
}

// ---- Resume --------------------------------------------------------------

TEST_F(CollaborativeControlTest, ResumeClearsEveryPauseAndSavesOnce) {
  addDestination({0, "P", "A0", 0, 1, 1, {}});
  addDestination({1, "P", "A1", 0, 0, 1, {}});
  addDestination({2, "P", "A2", 0, 1, 0, {}});
  addDestination({3, "P", "A3", 0, 0, 0, {}});
  SetForwardingPaused(0, true);
  SetForwardingPaused(2, true);
  log_->Clear();

  ResumeCollaborativeForwarding();

  for (int32_t i = 0; i < 4; i++) {
    EXPECT_EQ(gStoreList.entries[i].isPaused, 0) << i;
    EXPECT_EQ(gStoreList.entries[i].pauseRequested, 0) << i;
    ForwardEntryView v;
    ASSERT_TRUE(ReadForwardEntry(i, &v));
    EXPECT_FALSE(v.paused) << i;
  }
  EXPECT_EQ(log_->Count("Tavro Collaborative - Resuming forward operations for Node: P, "
                        "Service: A"),
            3);
  EXPECT_FALSE(log_->Has("Service: A3"));
  EXPECT_EQ(saves(), 1);
  std::unique_ptr<StoreListTable> saved = savedList();
  for (int32_t i = 0; i < saved->count; i++) {
    EXPECT_EQ(saved->entries[i].isPaused, 0);
    EXPECT_EQ(saved->entries[i].pauseRequested, 0);
  }
}

// ---- With the ForwardThread ---------------------------------------------

// The pause takes effect where its record stands in the queue, however the
// requests and resumes fall: a second refresh while a pause is pending
// queues a second record, and a resume that comes before the thread has
// reached a record does not keep the thread from pausing there.
TEST_F(CollaborativeControlTest, PauseTakesEffectAtItsRecordAcrossEarlyResumes) {
  writeCollaborative({});
  config_.Load();
  addDestination({0, "Q", "APP", 0, 0, 0, {kGet}});  // held by the failing sends
  const std::string processed = "Tavro Collaborative - TAVRO_TT_COLLAB_PAUSE_SOURCE processed for " +
                                std::string(gStoreList.entries[0].FileName);
  const std::string statusLine = "Tavro Collaborative - IsPaused status of forward queue";

  writeCollaborative({{"B", "Q"}});
  PauseCollaborativeSources(&config_);
  writeCollaborative({{"B", "Q"}, {"C", "Q"}});
  PauseCollaborativeSources(&config_);
  EXPECT_EQ(log_->Count("Posted TAVRO_TT_COLLAB_PAUSE_SOURCE message for Node: Q"), 2);
  EXPECT_EQ(GetCollaborativePauseStatus(nullptr), 1);

  ResumeCollaborativeForwarding();  // before the thread got past the reply
  EXPECT_EQ(gStoreList.entries[0].pauseRequested, 0);
  EXPECT_EQ(GetCollaborativePauseStatus(nullptr), 0);

  tavro_test_fail_sends(0, 0);
  ASSERT_TRUE(log_->WaitForLine(processed, 1));
  // The main loop keeps the pause the thread reached in the list.
  StatusBlock saved;
  SaveReachedPauses(&saved);
  ASSERT_LE(saved.code[0], 0);
  EXPECT_EQ(gStoreList.entries[0].isPaused, 1);
  EXPECT_EQ(gStoreList.entries[0].pauseRequested, 0);
  EXPECT_EQ(savedList()->entries[0].isPaused, 1);
  int looked = log_->Count(statusLine);
  int32_t named = 0;
  EXPECT_EQ(GetCollaborativePauseStatus(&named), 0);  // not requested: not looked at
  EXPECT_EQ(named, -1);
  EXPECT_EQ(log_->Count(statusLine), looked);

  ResumeCollaborativeForwarding();  // the thread goes on to the second record
  ASSERT_TRUE(log_->WaitForLine(processed, 2));
  ResumeCollaborativeForwarding();
  queueOne(0, kGet);
  StatusBlock status;
  WakeForwardThread(0, &status);
  // The reply stored first and the one stored last; no pause record.
  int sent = 0;
  EXPECT_TRUE(WaitFor([&] {
    sent += takeSent();
    return sent == 2;
  })) << sent;
  EXPECT_EQ(log_->Count(processed), 2);
  EXPECT_EQ(gStoreList.entries[0].isPaused, 0);
}

// ForwardThreads reach pause records while the main thread stores replies
// for new destinations and resumes: the threads leave the table and its
// file to the main thread (ThreadSanitizer checks this run), and the file
// ends whole with every destination.
TEST_F(CollaborativeControlTest, ThreadsSaveAtPauseRecordsWhileNewDestinationsAreStored) {
  tavro_test_fail_sends(0, 0);
  // Four pause records a round give 24 in all, and 6 new destinations a round give 36.
  constexpr int kPartners = 4, kRounds = 6, kPerRound = 6;
  for (int p = 0; p < kPartners; p++) {
    std::string node = "Q" + std::to_string(p);
    addDestination({p, node.c_str(), "APP", 0, 0, 0, {}});
  }
  // Entry k carries the number k + 1, and the reply built later with the same number is stored for
  // node C followed by k.
  for (int k = 0; k < kRounds * kPerRound; k++)
    addScanEntry(k, k + 1, 10, client_, MakeAddress("C" + std::to_string(k), "APP"));

  for (int round = 0; round < kRounds; round++) {
    // The wakes come first so that the threads save the list while this thread adds destinations
    // to it below.
    for (int p = 0; p < kPartners; p++) {
      queueOne(p, kPause);
      StatusBlock status;
      WakeForwardThread(p, &status);
    }
    for (int k = round * kPerRound; k < (round + 1) * kPerRound; k++) {
      char *reply = buildReply(TAVRO_TT_GET, k + 1, {i32("CNT.A", k)}, client_, store_);
      EXPECT_EQ(store(reply), 0);
      TAVRO_SERVER_FREEMSG(reply);
    }
    // The log is not cleared between rounds, so the target grows by 4: 4, 8, up to 24. Waiting
    // before the resume makes sure that each pause of the round is there to be cleared, as the
    // final isPaused checks need.
    ASSERT_TRUE(log_->WaitForLine("TAVRO_TT_COLLAB_PAUSE_SOURCE processed for",
                                  (round + 1) * kPartners));
    ResumeCollaborativeForwarding();
  }

  std::unique_ptr<StoreListTable> saved = savedList();
  EXPECT_EQ(saved->count, kPartners + kRounds * kPerRound);
  int found = 0;
  for (int32_t i = 0; i < saved->count; i++) {
    EXPECT_EQ(saved->entries[i].existsInList, 1);
    EXPECT_EQ(saved->entries[i].isPaused, 0);
    // Each saved name is compared with C0 to C35, so a lost destination would leave found below
    // 36.
    for (int k = 0; k < kRounds * kPerRound; k++)
      if (FieldName(saved->entries[i].msgDest.node) == "C" + std::to_string(k)) found++;
  }
  EXPECT_EQ(found, kRounds * kPerRound);
}

}  // namespace
