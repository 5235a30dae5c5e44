// The ForwardThread against real store queues and the in-process transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forward/forward_registry_testing.h"
#include "forward/forward_thread.h"
#include "forward/forward_thread_testing.h"
#include "forward/queue_report.h"
#include "forward/queue_report_testing.h"
#include "forward_fixture.h"
#include "lists/list_files.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro_test.h"
#include "queues/sf_queue_objects.h"
#include "tests/support/wait_for.h"

namespace {

// Every byte the same, past the names' terminators too.
bool sameBytes(const ServiceAddress &a, const ServiceAddress &b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

std::vector<uint32_t> sequences(const std::vector<SentMessage> &sent) {
  std::vector<uint32_t> out;
  for (const SentMessage &m : sent) out.push_back(m.sequence);
  return out;
}

using ForwardThreadTest = ForwardFixture;

TEST_F(ForwardThreadTest, SendsInOrderToTheDestinationAndEmptiesTheQueue) {
  addDestination(3, "NEWNODE", "CLIENT");
  for (uint32_t i = 1; i <= 5; i++) queueMessage(3, i);
  std::vector<SentMessage> sent = waitSent(5);
  ASSERT_EQ(sequences(sent), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  for (const SentMessage &m : sent) {
    EXPECT_TRUE(sameBytes(m.dest, gStoreList.entries[3].msgDest));
    EXPECT_TRUE(sameBytes(m.src, gProcess.storeAddress));  // no episode: store address
  }
  ASSERT_TRUE(log_.WaitForLine("ForwardThread("));
  EXPECT_EQ(log_.Count("Spawn ForwardThread entry=3 file=*" + dir_ + "TAVRO_STORE_NEWNODE.CLIENT*"),
            1);
  EXPECT_TRUE(WaitFor([&] { return queueLength(3) == 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)))
      << queueLength(3) << " record(s) left";
}

// A failed send keeps the record and sends it again; nothing that went
// through is sent twice, and the order holds.
TEST_F(ForwardThreadTest, FailedSendIsRepeatedUntilItGoesThrough) {
  addDestination(0, "NEWNODE", "CLIENT");
  tavro_test_fail_sends(3, TAVRO_E_NO_RESPONDER);
  for (uint32_t i = 1; i <= 4; i++) queueMessage(0, i);
  std::vector<SentMessage> sent = waitSent(4);
  EXPECT_EQ(sequences(sent), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(waitSent(0).empty());
  // One failure line and one status per record, not per attempt.
  EXPECT_EQ(log_.Count("Client [NEWNODE,CLIENT] entry=0 TAVRO_SERVER_SEND failed"), 1);
  EXPECT_EQ(entry(0)->needToRetry.load(), 0);
}

TEST_F(ForwardThreadTest, WaitsBelowOneMillisecondAreOne) {
  SetForwardTiming({0, -3, 0});  // never a spinning thread
  EXPECT_EQ(GetForwardTiming().wakeWaitMs, 1);
  EXPECT_EQ(GetForwardTiming().retryDelayMs, 1);
  EXPECT_EQ(GetForwardTiming().idleWaitMs, 1);
  SetForwardTiming({20, 20});
  EXPECT_EQ(GetForwardTiming().idleWaitMs, kIdleWaitMs) << "unless a test sets it";
}

// The source of each message sent in an SnF episode. Messages 1..3 are
// queued before the outage ends (1 fails first); 4 after the episode.
struct EpisodeCase {
  const char *node;
  int queuedDuringOutage;  // messages queued while the first one fails
  std::vector<char> sources;  // 'S' store address, 'F' forward address
  bool endsAtLastQueued;
};

class SnfEpisode : public ForwardFixture,
                   public ::testing::WithParamInterface<EpisodeCase> {};

TEST_P(SnfEpisode, SourceAddressAndLines) {
  const EpisodeCase &c = GetParam();
  tavro_test_set_diag(1);
  addDestination(1, c.node, "CLIENT");
  tavro_test_fail_sends(1000000, TAVRO_E_TIMEOUT);
  uint32_t first = queueMessage(1, 1);
  ASSERT_TRUE(log_.WaitForLine("message transaction # to retry [" + std::to_string(first) + "]"));
  std::vector<uint32_t> during;
  for (int i = 0; i < c.queuedDuringOutage; i++)
    during.push_back(queueMessage(1, static_cast<uint32_t>(2 + i)));
  tavro_test_fail_sends(0, 0);
  std::vector<SentMessage> sent = waitSent(1 + during.size());
  // The thread notes the first success after the send returns: a record
  // queued before that would still count as queued during the outage.
  ASSERT_TRUE(log_.WaitForLine("TAVRO_SERVER_SEND 1rst time success"));
  uint32_t after = queueMessage(1, 100);
  std::vector<SentMessage> more = waitSent(1);
  sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_EQ(sent.size(), c.sources.size());
  for (size_t i = 0; i < sent.size(); i++) {
    const ServiceAddress &want = c.sources[i] == 'F' ? gProcess.forwardAddress
                                                     : gProcess.storeAddress;
    EXPECT_TRUE(sameBytes(sent[i].src, want)) << "message " << i << " from "
                                              << sent[i].src.service;
  }
  uint32_t reference = during.empty() ? 0 : during.back();
  EXPECT_EQ(log_.Count("TAVRO_SERVER_SEND 1rst time success, message transaction #s: just "
                       "forwarded [" + std::to_string(first) + "], last queued [" +
                       std::to_string(reference) + "]"),
            1);
  uint32_t last = c.endsAtLastQueued ? during.back() : after;
  ASSERT_TRUE(log_.WaitForLine("SnF episode ends, message transaction #s: last forwarded [" +
                               std::to_string(last) + "] >= reference [" +
                               std::to_string(reference) + "]"));
  EXPECT_EQ(log_.Count("SnF episode ends"), 1);
  EXPECT_EQ(log_.Count("TAVRO_SERVER_SEND failed, message transaction # to retry"), 1);
  EXPECT_FALSE(view(1).episode.active);
  EXPECT_EQ(view(1).episode.referenceTransNum, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnfEpisode,
    ::testing::Values(
        // The resent message carries the store address, the catch-up below the
        // reference the forward address, the reference itself the store address.
        EpisodeCase{"NEWNODE", 3, {'S', 'F', 'F', 'S', 'S'}, true},
        // A client whose library is too old never gets the forward address.
        EpisodeCase{"OLDNODE", 3, {'S', 'S', 'S', 'S', 'S'}, true},
        // Nothing queued in the outage: the episode ends at the second send.
        EpisodeCase{"NEWNODE", 0, {'S', 'S'}, false}));

// Records kept longer than the maximum time in queue are dropped unsent;
// `discarding` holds across records until a younger one is met, and a
// paused thread reports it as state 7.
struct AgeCase {
  std::vector<int32_t> ages;   // seconds; a pause record follows them
  int32_t pauseAge;
  std::vector<uint32_t> sent;  // sequences (1-based position in ages)
  int32_t pausedState;
};

std::mutex gUpdatesLock;
std::vector<int32_t> gUpdates;

void fakeSummary(int32_t, QueueSummary *summary, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  summary->name = "Q";
  summary->mode = QueueMode::kNormal;
}
QueueState fakeState(QueueMode, QueueState, float, int32_t, int16_t) {
  return static_cast<QueueState>(40);
}
void fakeDequeued(const char *, int32_t, uint32_t) {}
void fakeUpdate(const char *, int32_t state, int32_t, int32_t, float, int32_t, int32_t, float,
                int32_t, int16_t, int32_t) {
  std::lock_guard<std::mutex> hold(gUpdatesLock);
  gUpdates.push_back(state);
}
const QueueReportCalls kFakeCalls = {fakeSummary, fakeState, fakeDequeued, fakeUpdate};

class AgeLimit : public ForwardFixture, public ::testing::WithParamInterface<AgeCase> {
 protected:
  void TearDown() override {
    ForwardFixture::TearDown();
    SetQueueReportCalls(nullptr);
  }
};

TEST_P(AgeLimit, OldRecordsAreDroppedAndDiscardingIsReported) {
  const AgeCase &c = GetParam();
  gProcess.maxTimeInQueue = 1;  // limit 3600 s
  now_ = 2'000'000'000u;
  tavro_test_set_clock_ms(uint64_t{now_} * 1000);
  {
    std::lock_guard<std::mutex> hold(gUpdatesLock);
    gUpdates.clear();
  }
  SetQueueReportCalls(&kFakeCalls);
  addDestination(2, "NEWNODE", "CLIENT", false);
  // Queued before the thread starts, so one pass meets them all.
  for (size_t i = 0; i < c.ages.size(); i++)
    queueMessage(2, static_cast<uint32_t>(i + 1), now_ - static_cast<uint32_t>(c.ages[i]));
  queuePauseRecord(2, now_ - static_cast<uint32_t>(c.pauseAge));
  spawn(2);
  ASSERT_TRUE(log_.WaitForLine("Paused forward message processing for"));
  EXPECT_EQ(sequences(waitSent(c.sent.size())), c.sent);
  int dropped = static_cast<int>(c.ages.size() - c.sent.size());
  EXPECT_EQ(log_.Count("Client [NEWNODE,CLIENT] entry=2 Discard old message - messageTime="),
            dropped);
  for (int32_t age : c.ages) {
    if (age <= 3600) continue;
    EXPECT_EQ(log_.Count("Discard old message - messageTime=" +
                           std::to_string(static_cast<int32_t>(now_ - age)) +
                           ", maxTimeInQueue=1"),
                1);
  }
  {
    std::lock_guard<std::mutex> hold(gUpdatesLock);
    gUpdates.clear();
  }
  tavro_test_set_clock_ms(uint64_t{now_ + 5} * 1000);
  int32_t state = -100;
  WaitFor([&] {
    std::lock_guard<std::mutex> hold(gUpdatesLock);
    if (!gUpdates.empty()) state = gUpdates.front();
    return state != -100;
  }, std::chrono::seconds(10), std::chrono::milliseconds(1));
  EXPECT_EQ(state, c.pausedState);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgeLimit,
    ::testing::Values(
        // Exactly the limit is sent, one second more is dropped.
        AgeCase{{3600, 3601, 3600}, 3600, {1, 3}, 7},
        // Within 10 s of the limit, discarding stays on (sent all the same).
        AgeCase{{3601, 3591, 3595}, 3595, {2, 3}, 7},
        // Younger than the limit less 10 s ends it.
        AgeCase{{3601, 3589, 3595}, 3595, {2, 3}, 2},
        AgeCase{{3602, 3603}, 3595, {}, 7},
        AgeCase{{10, 20}, 20, {1, 2}, 2}));

TEST_F(ForwardThreadTest, PauseRecordIsKeptInTheStoreListAndStopsForwarding) {
  addDestination(4, "NEWNODE", "CLIENT");
  queueMessage(4, 1);
  queuePauseRecord(4);
  queueMessage(4, 2);
  ASSERT_TRUE(log_.WaitForLine("Tavro Collaborative - Paused forward message processing for " +
                               std::string(gStoreList.entries[4].FileName)));
  EXPECT_EQ(log_.Count("Tavro Collaborative - TAVRO_TT_COLLAB_PAUSE_SOURCE processed for " +
                       std::string(gStoreList.entries[4].FileName)),
            1);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{1}));  // the pause is not sent
  // The thread leaves the list to the main thread, which marks and saves it.
  EXPECT_EQ(gStoreList.entries[4].isPaused, 0);
  saveReachedPauses();
  EXPECT_EQ(gStoreList.entries[4].isPaused, 1);
  auto saved = std::make_unique<StoreListTable>();
  StatusBlock status;
  loadStoreList(saved.get(), storeListFileName(&gProcess.dlgpAddress), &status);
  ASSERT_LE(status.code[0], 0);
  // The file keeps entries, not their slots: find the destination.
  int found = 0;
  for (const StoreListEntry &e : saved->entries)
    if (e.existsInList == 1 && sameBytes(e.msgDest, gStoreList.entries[4].msgDest)) {
      found++;
      EXPECT_EQ(e.isPaused, 1);
    }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(queueLength(4), 1);  // message 2 waits

  wake(4);
  EXPECT_EQ(queueLength(4), 1);
  // The collaborative resume.
  ClearForwardPause(4);
  wake(4);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(log_.Count("Paused forward message processing"), 1);
}

// A refresh of the entry while a record fails drops the held record; the
// thread reads the queue again and sends to the refreshed destination.
TEST_F(ForwardThreadTest, RefreshDuringRetryReadsTheQueueAgain) {
  addDestination(5, "NEWNODE", "CLIENT");
  tavro_test_fail_sends(1000000, TAVRO_E_TIMEOUT);
  queueMessage(5, 7);
  ASSERT_TRUE(log_.WaitForLine("entry=5 TAVRO_SERVER_SEND failed"));
  StoreListEntry moved = gStoreList.entries[5];
  snprintf(moved.FileName, sizeof moved.FileName, "%sTAVRO_STORE_NEWNODE.OTHER", dir_.c_str());
  snprintf(moved.msgDest.service, sizeof moved.msgDest.service, "OTHER");
  StatusBlock status;
  SpawnForwardThread(5, moved, &status);
  ASSERT_LE(status.code[0], 0);
  tavro_test_fail_sends(0, 0);
  std::vector<SentMessage> sent = waitSent(1);
  ASSERT_EQ(sequences(sent), (std::vector<uint32_t>{7}));
  EXPECT_STREQ(sent[0].dest.service, "OTHER");
  EXPECT_TRUE(waitSent(0).empty());
}

// A queue emptied (a store file removed) while its head record waits for a
// retry: that record is gone and is not sent, and the records stored
// afterwards are each sent and removed; none is taken off in its place.
TEST_F(ForwardThreadTest, QueueEmptiedDuringRetryDropsTheHeldRecord) {
  addDestination(7, "NEWNODE", "CLIENT");
  tavro_test_fail_sends(1000000, TAVRO_E_TIMEOUT);
  queueMessage(7, 1);
  queueMessage(7, 2);
  ASSERT_TRUE(log_.WaitForLine("entry=7 TAVRO_SERVER_SEND failed"));
  StatusBlock status;
  DeleteSFQueue(7, &status);
  ASSERT_LE(status.code[0], 0);
  queueMessage(7, 3);
  queueMessage(7, 4);
  tavro_test_fail_sends(0, 0);
  std::vector<SentMessage> sent = waitSent(2);
  EXPECT_EQ(sequences(sent), (std::vector<uint32_t>{3, 4}));
  EXPECT_TRUE(waitSent(0).empty());
  // A record is removed only after its send returns.
  EXPECT_TRUE(WaitFor([&] { return queueLength(7) == 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)))
      << queueLength(7) << " record(s) left";
}

TEST_F(ForwardThreadTest, MalformedRecordsAreDroppedUnsent) {
  addDestination(6, "NEWNODE", "CLIENT", false);
  char tiny[10] = {};
  queueRecord(6, tiny, sizeof tiny);
  // A header whose size runs past the record.
  std::vector<char> lying(4 + TAVRO_HDR_SIZE, 0);
  tavro::wr32(lying.data() + 4 + TAVRO_OFF_SIZE, 5000);
  queueRecord(6, lying.data(), static_cast<int32_t>(lying.size()));
  queueMessage(6, 9);
  spawn(6);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{9}));
  EXPECT_EQ(log_.Count("entry=6 Discard malformed message - recordLength=10"), 1);
  EXPECT_EQ(log_.Count("Discard malformed message - recordLength=" +
                       std::to_string(lying.size())),
            1);
}

// The record buffer is made at the first pass, not at spawn.
TEST_F(ForwardThreadTest, BufferIsMadeAtTheFirstPass) {
  addDestination(7, "NEWNODE", "CLIENT", false);
  queueMessage(7, 1);
  spawn(7);
  ASSERT_EQ(waitSent(1).size(), 1u);  // the send orders the thread's write before this read
  EXPECT_NE(entry(7)->messageBuffer, nullptr);
  StopForwardThreads();  // releases it; the thread ends on its stop request
  EXPECT_EQ(entry(7), nullptr);
}

}  // namespace

namespace {

// A pause the store list kept (isPaused 1, as a restart finds it) does not
// hold the restarted thread: it starts unpaused and forwards, and the
// saved fields stay for the next refresh, forward status and resume.
class KeptPause : public ForwardFixture {
 protected:
  void TearDown() override {
    ForwardFixture::TearDown();
    SetQueueReportCalls(nullptr);
  }
};

TEST_F(KeptPause, DoesNotHoldARestartedThread) {
  SetQueueReportCalls(&kFakeCalls);
  addDestination(7, "NEWNODE", "CLIENT", false);
  gStoreList.entries[7].isPaused = 1;
  gStoreList.entries[7].pauseRequested = 1;
  queueMessage(7, 1);
  spawn(7);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(log_.Count("entry=7 file=*" + std::string(gStoreList.entries[7].FileName) +
                       "*, queueName=*Q*, maxTimeInQueue=72, maxQueueFileSize=0, "
                       "isForwardingPaused=0, QueueState=40"),
            1)
      << log_.All();
  EXPECT_EQ(log_.Count("Paused forward message processing"), 0);
  EXPECT_FALSE(view(7).paused);
  EXPECT_EQ(gStoreList.entries[7].isPaused, 1);
  EXPECT_EQ(gStoreList.entries[7].pauseRequested, 1);
}

}  // namespace
