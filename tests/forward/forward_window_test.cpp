// The ForwardThread's window against real store queues and the in-process
// transport: each case runs one at a time (window 1) and with a window,
// and the records that reach the destination must be the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "forward/forward_thread_testing.h"
#include "forward_fixture.h"
#include "platform/tavro/tavro_test.h"
#include "queues/stored_record.h"
#include "tests/support/wait_for.h"

namespace {

std::vector<uint32_t> sequences(const std::vector<SentMessage> &sent) {
  std::vector<uint32_t> out;
  for (const SentMessage &m : sent) out.push_back(m.sequence);
  return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i <= to; i++) out.push_back(i);
  return out;
}

class ForwardWindow : public ForwardFixture, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    ForwardFixture::SetUp();
    gProcess.forwardWindow = GetParam();
    aheadBefore_ = ForwardRecordsSentAhead();
  }
  bool windowed() const { return GetParam() > 1; }
  uint64_t sentAhead() const { return ForwardRecordsSentAhead() - aheadBefore_; }
  bool drained(int32_t index) {
    return WaitFor([&] { return queueLength(index) == 0; }, std::chrono::seconds(10),
                   std::chrono::milliseconds(1));
  }
  uint64_t aheadBefore_ = 0;
};

// A backlog (queued before the thread starts) reaches the destination
// once each, in order, and leaves the queue empty; with a window, through
// the stream.
TEST_P(ForwardWindow, BacklogGoesOutOnceInOrder) {
  addDestination(2, "NEWNODE", "CLIENT", false);
  for (uint32_t i = 1; i <= 600; i++) queueMessage(2, i);
  spawn(2);
  std::vector<SentMessage> sent = waitSent(600);
  EXPECT_EQ(sequences(sent), range(1, 600));
  EXPECT_TRUE(drained(2)) << queueLength(2) << " record(s) left";
  EXPECT_TRUE(waitSent(0).empty());
  if (windowed()) {
    EXPECT_GE(sentAhead(), 599u);
  } else {
    EXPECT_EQ(sentAhead(), 0u);
  }
  for (const SentMessage &m : sent) ASSERT_EQ(memcmp(&m.src, &gProcess.storeAddress, sizeof m.src), 0);
}

// The first send fails: the record is held and sent again one at a time,
// with the failure line once and the SnF episode as always; the rest follow
// once each, in order, the catch-up from the forward address below the
// reference.
TEST_P(ForwardWindow, FailedSendIsHeldAndTheEpisodeRunsAsAlways) {
  addDestination(1, "NEWNODE", "CLIENT", false);
  std::vector<uint32_t> trans;
  for (uint32_t i = 1; i <= 40; i++) trans.push_back(queueMessage(1, i));
  tavro_test_fail_sends(1000000, TAVRO_E_NO_RESPONDER);
  spawn(1);
  ASSERT_TRUE(log_.WaitForLine("message transaction # to retry [" + std::to_string(trans[0]) + "]"));
  // Queued during the outage: the reference.
  uint32_t reference = queueMessage(1, 41);
  tavro_test_fail_sends(0, 0);
  std::vector<SentMessage> sent = waitSent(41);
  EXPECT_EQ(sequences(sent), range(1, 41));
  EXPECT_TRUE(drained(1));
  EXPECT_EQ(log_.Count("Client [NEWNODE,CLIENT] entry=1 TAVRO_SERVER_SEND failed"), 1);
  EXPECT_EQ(log_.Count("1rst time success, message transaction #s: just forwarded [" +
                       std::to_string(trans[0]) + "], last queued [" + std::to_string(reference) +
                       "]"),
            1);
  ASSERT_TRUE(log_.WaitForLine("SnF episode ends, message transaction #s: last forwarded [" +
                               std::to_string(reference) + "] >= reference [" +
                               std::to_string(reference) + "]"));
  ASSERT_EQ(sent.size(), 41u);
  // The resent first record from the store address, the catch-up below
  // the reference from the forward address, the reference itself from the
  // store address.
  EXPECT_EQ(memcmp(&sent[0].src, &gProcess.storeAddress, sizeof sent[0].src), 0);
  for (size_t i = 1; i < 40; i++)
    EXPECT_EQ(memcmp(&sent[i].src, &gProcess.forwardAddress, sizeof sent[i].src), 0) << i;
  EXPECT_EQ(memcmp(&sent[40].src, &gProcess.storeAddress, sizeof sent[40].src), 0);
  if (windowed()) {
    EXPECT_GE(sentAhead(), 38u);
  }
}

// Records too old or malformed in the middle of a backlog are dropped
// unsent, in their turn; the others go out in order.
TEST_P(ForwardWindow, OldAndMalformedRecordsAreDroppedInTheirTurn) {
  tavro_test_set_clock_ms(uint64_t{2000000000} * 1000);
  addDestination(3, "NEWNODE", "CLIENT", false);
  uint32_t now = tavro_now();
  uint32_t old = now - static_cast<uint32_t>(gProcess.maxTimeInQueue) * 3600 - 5;
  for (uint32_t i = 1; i <= 3; i++) queueMessage(3, i, now);
  for (uint32_t i = 4; i <= 6; i++) queueMessage(3, i, old);
  char shortRecord[kStoredRecordTimeSize + 8] = {};
  queueRecord(3, shortRecord, sizeof shortRecord);
  for (uint32_t i = 7; i <= 9; i++) queueMessage(3, i, now);
  spawn(3);
  std::vector<SentMessage> sent = waitSent(6);
  EXPECT_EQ(sequences(sent), (std::vector<uint32_t>{1, 2, 3, 7, 8, 9}));
  EXPECT_TRUE(drained(3));
  EXPECT_EQ(log_.Count("Discard old message"), 3);
  EXPECT_EQ(log_.Count("Discard malformed message"), 1);
}

// A pause record in the middle of a backlog: what is before it goes out
// first, then the thread pauses; what is behind it waits for the resume.
TEST_P(ForwardWindow, PauseRecordWaitsForEverythingBeforeIt) {
  addDestination(4, "NEWNODE", "CLIENT", false);
  for (uint32_t i = 1; i <= 30; i++) queueMessage(4, i);
  queuePauseRecord(4);
  for (uint32_t i = 31; i <= 35; i++) queueMessage(4, i);
  spawn(4);
  ASSERT_TRUE(log_.WaitForLine("TAVRO_TT_COLLAB_PAUSE_SOURCE processed for"));
  EXPECT_EQ(sequences(waitSent(30)), range(1, 30));
  saveReachedPauses();
  EXPECT_EQ(gStoreList.entries[4].isPaused, 1);
  EXPECT_EQ(queueLength(4), 5);
  EXPECT_TRUE(takeSent().empty());
  ClearForwardPause(4);
  wake(4);
  EXPECT_EQ(sequences(waitSent(5)), range(31, 35));
  EXPECT_TRUE(drained(4));
}

// Records queued while a drain runs join it in order.
TEST_P(ForwardWindow, RecordsQueuedDuringADrainFollowInOrder) {
  addDestination(6, "NEWNODE", "CLIENT", false);
  for (uint32_t i = 1; i <= 300; i++) queueMessage(6, i);
  spawn(6);
  for (uint32_t i = 301; i <= 600; i++) queueMessage(6, i);
  EXPECT_EQ(sequences(waitSent(600)), range(1, 600));
  EXPECT_TRUE(drained(6));
  EXPECT_TRUE(waitSent(0).empty());
}

// An idle destination holds no stream: the one a drain opened is closed
// once the thread has been idle for its idle wait (here 50 ms).
TEST_P(ForwardWindow, AnIdleThreadLetsItsStreamGo) {
  SetForwardTiming({20, 20, 50});
  addDestination(8, "NEWNODE", "CLIENT", false);
  for (uint32_t i = 1; i <= 50; i++) queueMessage(8, i);
  spawn(8);
  EXPECT_EQ(sequences(waitSent(50)), range(1, 50));
  EXPECT_TRUE(WaitFor([] { return ForwardStreamsOpen() == 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)))
      << ForwardStreamsOpen() << " stream(s) open";
  // A later record still goes out at once.
  queueMessage(8, 51);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{51}));
  EXPECT_TRUE(drained(8));
}

INSTANTIATE_TEST_SUITE_P(Windows, ForwardWindow, ::testing::Values(1, 4, 256),
                         [](const ::testing::TestParamInfo<int32_t> &p) {
                           return "window" + std::to_string(p.param);
                         });

}  // namespace
