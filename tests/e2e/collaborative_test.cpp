// Collaborative forwarding through a real messaging server, as an operator
// drives it with tavro_client collab: two client services on two nodes
// declared partners in the collaborative file both get the replies of one
// request. A pair joins the file and a refresh pauses the partner of the
// new node: the pause waits behind what is already stored for it, so those
// replies still arrive, in order; then nothing reaches the partner while
// its replies keep being stored, until a resume lets them all through,
// without a gap, followed by the live ones. A node that leaves the file has
// its store queue emptied and its store list entry freed at the next
// refresh. And a restart of the store process forwards to a paused
// destination again, while the saved pause fields wait for the next resume.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lists/list_files.h"
#include "lists/list_tables.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/addresses.h"

namespace {

constexpr const char *kService = "COLLCLI";

// A store list entry's pause fields as the list file holds them.
struct PauseFields {
  int32_t isPaused = -1;
  int32_t pauseRequested = -1;
  bool operator==(const PauseFields &o) const {
    return isPaused == o.isPaused && pauseRequested == o.pauseRequested;
  }
};

std::ostream &operator<<(std::ostream &os, const PauseFields &p) {
  return os << "{isPaused=" << p.isPaused << " pauseRequested=" << p.pauseRequested << "}";
}

// The values of CNT.SEQ in a record, one per reply (a repeated delivery of
// the same transaction counted once).
std::vector<long long> Counts(const std::vector<RecordLine> &lines, size_t from = 0) {
  std::vector<long long> out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > 0 && lines[i].trans == lines[i - 1].trans) continue;
    out.push_back(std::stoll(lines[i].Tag("CNT.SEQ")));
  }
  return out;
}

long long LastCount(const std::string &record) {
  std::vector<long long> c = Counts(ReadRecord(record));
  return c.empty() ? 0 : c.back();
}

// Every step of the counter is one: nothing lost, nothing out of order.
::testing::AssertionResult Gapless(const std::vector<long long> &counts) {
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i] != counts[i - 1] + 1)
      return ::testing::AssertionFailure()
             << "CNT.SEQ goes from " << counts[i - 1] << " to " << counts[i] << " at reply " << i;
  return ::testing::AssertionSuccess();
}

class Collaborative : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    std::string id = std::to_string(getpid());
    nodeA_ = "E2ECA" + id;
    nodeB_ = "E2ECB" + id;
    nodeC_ = "E2ECC" + id;
    collabFile_ = dir_ + "collaborative.pairs";
    env_["TAVRO_COLLAB_FILE"] = collabFile_;
    recordA_ = dir_ + "a.txt";
    recordB_ = dir_ + "b.txt";
  }

  void WritePairs(const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::ofstream out(collabFile_, std::ios::trunc);
    out << "# the test's collaborative\n";
    for (const auto &[node, partner] : pairs) out << node << "  " << partner << "\n";
  }

  // A and B are partners; A asks for a counter five times a second and both
  // get every reply.
  void StartStory(ChildProcess *listenerA, ChildProcess *listenerB) {
    WritePairs({{nodeA_, nodeB_}, {nodeB_, nodeA_}});
    ASSERT_TRUE(StartGateway()) << StoreLog();
    ASSERT_TRUE(StartListener(listenerA, kService, {"--record", recordA_}, dir_ + "la.out",
                              nodeA_));
    ASSERT_TRUE(StartListener(listenerB, kService, {"--record", recordB_}, dir_ + "lb1.out",
                              nodeB_));
    std::string out;
    ASSERT_EQ(Client({"get", dlgp_, "--node", node_, "--from", kService, "--list-id", "6",
                      "--frequency", "2", "--tag", "CNT.SEQ"},
                     &out, nodeA_),
              0)
        << out;
    ASSERT_TRUE(WaitFor([&] {
      return ReadRecord(recordA_).size() >= 3 && ReadRecord(recordB_).size() >= 3;
    })) << "the replies do not reach both partners\n" << StoreLog();
  }

  // tavro_client collab ACTION against the store service; its output line.
  std::string Collab(const std::string &action) {
    std::string out;
    int rc = Client({"collab", action, node_, StoreService(), "--timeout", "10"}, &out);
    EXPECT_EQ(rc, 0) << action << ": " << out;
    return out;
  }

  // Waits until A has received `more` replies beyond its last one now.
  ::testing::AssertionResult AGetsMore(long long more) {
    long long target = LastCount(recordA_) + more;
    return WaitFor([&] { return LastCount(recordA_) >= target; })
           << ": A received no more replies\n" << StoreLog();
  }

  std::string StoreFile(const std::string &node) const {
    return dir_ + "TAVRO_STORE_" + node + "." + kService;
  }

  // The pause fields of node's entry in the store list file; absent: the
  // file has no entry for it.
  std::map<std::string, PauseFields> StoreListPauses() {
    auto table = std::make_unique<StoreListTable>();
    ServiceAddress dlgp = MakeAddress("", dlgp_);
    StatusBlock blk;
    loadStoreList(table.get(), storeListFileName(&dlgp), &blk);
    std::map<std::string, PauseFields> out;
    for (int32_t i = 0; !tavro_failed(&blk) && i < table->count; ++i) {
      const StoreListEntry &e = table->entries[i];
      if (e.existsInList == 1)
        out[FieldName(e.msgDest.node)] = PauseFields{e.isPaused, e.pauseRequested};
    }
    return out;
  }

  // The records of a store queue, as sfctl reads them beside the running
  // store process; -1 when sfctl does not list the queue.
  long long QueueRecords(const std::string &node) {
    ChildProcess sfctl;
    std::string out = dir_ + "sfctl" + std::to_string(++sfctlRuns_) + ".out";
    if (!sfctl.Start(ProgramPath("sfctl"), {"queues", "--data-dir", dir_}, env_, out) ||
        sfctl.WaitExit() != 0)
      return -1;
    std::string want = "queue=TAVRO_STORE_" + node + "." + kService + " records=";
    std::string text = sfctl.Output();
    size_t at = text.find(want);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + want.size(), nullptr, 10);
  }

  std::string nodeA_, nodeB_, nodeC_, collabFile_, recordA_, recordB_;
  int sfctlRuns_ = 0;
};

TEST_F(Collaborative, APartnerPausesBehindItsStoredRepliesAndResumesWithoutAGap) {
  ChildProcess la, lb;
  ASSERT_NO_FATAL_FAILURE(StartStory(&la, &lb));
  const std::string clientB = "Client [" + nodeB_ + "," + kService + "]";

  // B goes away; its replies pile up in its store queue.
  lb.Signal(SIGTERM);
  ASSERT_EQ(lb.WaitExit(), 0);
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find(clientB + " TAVRO_SERVER_SEND failed") != std::string::npos;
  })) << StoreLog();
  ASSERT_TRUE(AGetsMore(3));

  // C joins with B as its partner: B's pause is queued behind its backlog,
  // which nobody takes, so the pause stays pending.
  long long storedBeforeRefresh = LastCount(recordA_);
  WritePairs({{nodeA_, nodeB_}, {nodeB_, nodeA_}, {nodeC_, nodeB_}});
  EXPECT_EQ(Collab("refresh"), "refresh done by " + node_ + "/" + StoreService() + "\n");
  EXPECT_NE(StoreLog().find("Tavro Collaborative - Posted TAVRO_TT_COLLAB_PAUSE_SOURCE message "
                            "for Node: " + nodeB_ + ", Service: " + kService),
            std::string::npos)
      << StoreLog();
  EXPECT_EQ(Collab("status"), "status=1 pause pending\n");
  EXPECT_EQ(StoreListPauses()[nodeB_], (PauseFields{0, 1}));
  ASSERT_TRUE(AGetsMore(3));  // stored behind the pause

  // B comes back: what was stored before the pause arrives, then the pause
  // takes effect.
  size_t bBefore = ReadRecord(recordB_).size();
  ASSERT_TRUE(StartListener(&lb, kService, {"--record", recordB_, "--resume"}, dir_ + "lb2.out",
                            nodeB_));
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("TAVRO_TT_COLLAB_PAUSE_SOURCE processed for " + StoreFile(nodeB_)) !=
           std::string::npos;
  })) << StoreLog();
  EXPECT_EQ(Collab("status"), "status=0 no pause pending\n");
  EXPECT_EQ(StoreListPauses()[nodeB_], (PauseFields{1, 1}));
  std::vector<RecordLine> atPause = ReadRecord(recordB_);
  ASSERT_GT(atPause.size(), bBefore) << "nothing stored before the pause reached B";
  EXPECT_GE(Counts(atPause).back(), storedBeforeRefresh)
      << "a reply stored before the refresh did not reach B before its pause";
  EXPECT_TRUE(Gapless(Counts(atPause)));

  // Paused: B gets nothing while its replies are still stored.
  long long queuedAtPause = QueueRecords(nodeB_);
  ASSERT_TRUE(AGetsMore(6));  // A's copy of a reply is queued just before B's
  EXPECT_EQ(ReadRecord(recordB_).size(), atPause.size()) << "B received while paused";
  EXPECT_GE(QueueRecords(nodeB_), queuedAtPause + 5) << "B's replies are not stored while paused";

  // The resume: every reply stored meanwhile, in order, then live ones.
  long long liveFrom = LastCount(recordA_) + 3;
  EXPECT_EQ(Collab("resume"), "resume done by " + node_ + "/" + StoreService() + "\n");
  EXPECT_NE(StoreLog().find("Tavro Collaborative - Resuming forward operations for Node: " +
                            nodeB_ + ", Service: " + kService),
            std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return LastCount(recordB_) >= liveFrom; }))
      << "B did not catch up after the resume\n" << StoreLog();
  EXPECT_EQ(StoreListPauses()[nodeB_], (PauseFields{0, 0}));
  EXPECT_EQ(Collab("status"), "status=0 no pause pending\n");
  std::vector<long long> b = Counts(ReadRecord(recordB_));
  EXPECT_TRUE(Gapless(b));
  EXPECT_EQ(b.front(), 1);

  // C leaves the file. Its client was never there, and C is no longer a
  // node replies are stored for: at the refresh its queue is emptied and
  // its entry freed, and neither comes back.
  ASSERT_GT(QueueRecords(nodeC_), 0) << "replies were not stored for the new node";
  WritePairs({{nodeA_, nodeB_}, {nodeB_, nodeA_}});
  Collab("refresh");
  std::string log = StoreLog();
  EXPECT_NE(log.find("Tavro Collaborative - HV.77 Store task notified to remove Store file\n"
                     "  List Entry   = "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  Store File   = " + StoreFile(nodeC_)), std::string::npos) << log;
  EXPECT_NE(log.find("Tavro Collaborative - Deleting store file."), std::string::npos);
  ASSERT_TRUE(AGetsMore(3));
  EXPECT_EQ(QueueRecords(nodeC_), 0);
  std::map<std::string, PauseFields> listed = StoreListPauses();
  EXPECT_EQ(listed.count(nodeC_), 0u) << "the departed node is still in the store list";
  EXPECT_EQ(listed.count(nodeA_), 1u);
  EXPECT_EQ(listed.count(nodeB_), 1u);

  // A was never paused and lost nothing.
  la.Signal(SIGTERM);
  ASSERT_EQ(la.WaitExit(), 0);
  EXPECT_TRUE(Gapless(Counts(ReadRecord(recordA_))));
  lb.Signal(SIGTERM);
  ASSERT_EQ(lb.WaitExit(), 0);
  EXPECT_EQ(SummaryValue(lb.Output(), "out_of_order"), 0) << lb.Output();
}

TEST_F(Collaborative, ARestartedStoreForwardsToAPausedDestinationAgain) {
  ChildProcess la, lb;
  ASSERT_NO_FATAL_FAILURE(StartStory(&la, &lb));

  // B is there, so its pause takes effect at once.
  WritePairs({{nodeA_, nodeB_}, {nodeB_, nodeA_}, {nodeC_, nodeB_}});
  Collab("refresh");
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("TAVRO_TT_COLLAB_PAUSE_SOURCE processed for " + StoreFile(nodeB_)) !=
           std::string::npos;
  })) << StoreLog();
  size_t bAtPause = ReadRecord(recordB_).size();
  long long lastAtPause = LastCount(recordB_);
  ASSERT_TRUE(AGetsMore(3));  // stored for B while paused
  EXPECT_EQ(ReadRecord(recordB_).size(), bAtPause) << "B received while paused";

  store_.Signal(SIGTERM);
  ASSERT_EQ(store_.WaitExit(), 0);
  std::map<std::string, PauseFields> saved = StoreListPauses();
  EXPECT_EQ(saved[nodeB_], (PauseFields{1, 1}));
  EXPECT_EQ(saved[nodeA_], (PauseFields{0, 0}));

  // After the restart B's thread starts unpaused: what was stored for it
  // while paused comes first, then the live replies, in order, exactly
  // what A got (the gateway's sends fail while the store process is down,
  // so both miss those alike). The saved fields stay until a resume.
  ASSERT_TRUE(StartStore()) << StoreLog();
  long long liveFrom = LastCount(recordA_) + 3;
  ASSERT_TRUE(WaitFor([&] { return LastCount(recordB_) >= liveFrom; }))
      << "B got nothing after the restart\n" << StoreLog();
  EXPECT_EQ(StoreListPauses()[nodeB_], (PauseFields{1, 1}));
  EXPECT_EQ(Collab("status"), "status=0 no pause pending\n");
  std::vector<long long> b = Counts(ReadRecord(recordB_), bAtPause);
  std::vector<long long> a;
  for (long long v : Counts(ReadRecord(recordA_)))
    if (v > lastAtPause && v <= b.back()) a.push_back(v);
  EXPECT_EQ(b, a);
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));

  Collab("resume");
  EXPECT_EQ(StoreListPauses()[nodeB_], (PauseFields{0, 0}));
}

}  // namespace
