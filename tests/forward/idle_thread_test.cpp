// An idle ForwardThread (empty queue, no record held) waits for its wake
// alone: it does not come back until something gives it work, a wake is
// never lost, and an unchanged idle queue is not reported again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "forward/forward_registry_testing.h"
#include "forward/forward_thread_testing.h"
#include "forward/queue_report_testing.h"
#include "forward_fixture.h"
#include "platform/tavro/tavro_test.h"
#include "tests/support/wait_for.h"

namespace {

std::vector<uint32_t> sequences(const std::vector<SentMessage> &sent) {
  std::vector<uint32_t> out;
  for (const SentMessage &m : sent) out.push_back(m.sequence);
  return out;
}

// The idle waits entered, and the handshake that holds a thread between
// its empty read and its wait until the test has queued a record.
std::atomic<uint32_t> gIdleWaits{0};
std::atomic<bool> gHoldInWindow{false};
std::atomic<uint32_t> gQueuedInWindow{0};

void countIdleWait(int32_t) {
  uint32_t n = ++gIdleWaits;
  if (!gHoldInWindow.load()) return;
  for (int i = 0; i < 15000 && gQueuedInWindow.load() < n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Reports as the summary library would get them.
std::atomic<int32_t> gUpdates{0};
std::atomic<int32_t> gSummaryCount{0};

void fakeSummary(int32_t, QueueSummary *summary, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  summary->name = "Q";
  summary->records = gSummaryCount.load();
  summary->mode = QueueMode::kNormal;
}
QueueState fakeState(QueueMode, QueueState, float, int32_t, int16_t) {
  return QueueState::kNormal;
}
void fakeDequeued(const char *, int32_t, uint32_t) {}
void fakeUpdate(const char *, int32_t, int32_t, int32_t, float, int32_t, int32_t, float,
                int32_t, int16_t, int32_t) {
  gUpdates++;
}
const QueueReportCalls kFakeCalls = {fakeSummary, fakeState, fakeDequeued, fakeUpdate};

class IdleThread : public ForwardFixture {
 protected:
  void SetUp() override {
    ForwardFixture::SetUp();
    gIdleWaits = 0;
    gHoldInWindow = false;
    gQueuedInWindow = 0;
    gUpdates = 0;
    gSummaryCount = 0;
    SetBeforeIdleWaitHook(countIdleWait);
  }
  void TearDown() override {
    gQueuedInWindow = UINT32_MAX;  // a held thread goes on to its stop
    ForwardFixture::TearDown();
    SetBeforeIdleWaitHook(nullptr);
    SetQueueReportCalls(nullptr);
  }
  // Waits until the thread has entered `more` idle waits after `seen`.
  ::testing::AssertionResult idleWaitsAfter(uint32_t seen, uint32_t more = 1) {
    return WaitFor([&] { return gIdleWaits.load() >= seen + more; });
  }
};

// The usual wait here is 20 ms: a thread that still woke on it would come
// back about fifteen times while the test sleeps.
TEST_F(IdleThread, DoesNotWakeUntilARecordIsQueuedThenForwardsIt) {
  addDestination(2, "NEWNODE", "CLIENT");
  ASSERT_TRUE(idleWaitsAfter(0));
  uint64_t wakeUps = ForwardThreadWakeUps();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ForwardThreadWakeUps(), wakeUps);
  EXPECT_EQ(gIdleWaits.load(), 1u);

  queueMessage(2, 7);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(idleWaitsAfter(1)) << "the thread went back to its idle wait";
  EXPECT_EQ(queueLength(2), 0);
}

// A paused thread is not idle: it keeps the usual wait and its paused
// reports, and forwards again once resumed.
TEST_F(IdleThread, PausedThreadKeepsTheUsualWait) {
  addDestination(4, "NEWNODE", "CLIENT");
  SetForwardingPaused(4, true);
  queueMessage(4, 1);
  uint64_t wakeUps = ForwardThreadWakeUps();
  EXPECT_TRUE(WaitFor([&] { return ForwardThreadWakeUps() >= wakeUps + 5; }));
  EXPECT_EQ(gIdleWaits.load(), 0u);
  EXPECT_TRUE(takeSent().empty());
  ReleaseRemovedEntry(4);
  EXPECT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{1}));
}

// A record queued, and its wake given, after the thread found its queue
// empty and before it waits: the wake is kept and the record goes at once
// (the idle wait is a minute, the bound of waitSent ten seconds).
TEST_F(IdleThread, WakeBetweenTheEmptyReadAndTheWaitIsKept) {
  gHoldInWindow = true;
  addDestination(1, "NEWNODE", "CLIENT");
  for (uint32_t i = 1; i <= 50; i++) {
    ASSERT_TRUE(idleWaitsAfter(i - 1)) << "round " << i;
    queueMessage(1, i);
    gQueuedInWindow = i;
    ASSERT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{i})) << "round " << i;
  }
}

// Records queued the moment the one before has gone, so the wake lands
// wherever the thread is on its way back to its wait.
TEST_F(IdleThread, RecordsQueuedBackToBackAreNeverLeftWaiting) {
  addDestination(3, "NEWNODE", "CLIENT");
  ASSERT_TRUE(idleWaitsAfter(0));
  for (uint32_t i = 1; i <= 300; i++) {
    queueMessage(3, i);
    ASSERT_EQ(sequences(waitSent(1)), (std::vector<uint32_t>{i})) << "round " << i;
  }
}

// With a short idle wait and a clock moved 6 s at a time, every idle wait
// finds a report due: one is made only when a reported figure changed or a
// record was read since the last.
TEST_F(IdleThread, UnchangedIdleQueueIsNotReportedAgain) {
  SetQueueReportCalls(&kFakeCalls);
  SetForwardTiming({20, 20, 20});
  uint64_t clockMs = uint64_t{1'800'000'000} * 1000;
  tavro_test_set_clock_ms(clockMs);
  auto passSixSeconds = [&] {
    clockMs += 6000;
    tavro_test_set_clock_ms(clockMs);
    uint32_t seen = gIdleWaits.load();
    return idleWaitsAfter(seen, 3);
  };
  addDestination(5, "NEWNODE", "CLIENT");
  ASSERT_TRUE(WaitFor([] { return gUpdates.load() == 1; })) << "the start report";
  ASSERT_TRUE(passSixSeconds());
  EXPECT_EQ(gUpdates.load(), 1) << "unchanged";

  gSummaryCount = 3;
  ASSERT_TRUE(passSixSeconds());
  EXPECT_EQ(gUpdates.load(), 2) << "the count changed";
  ASSERT_TRUE(passSixSeconds());
  EXPECT_EQ(gUpdates.load(), 2) << "unchanged again";

  queueMessage(5, 1);
  ASSERT_EQ(waitSent(1).size(), 1u);
  ASSERT_TRUE(passSixSeconds());
  EXPECT_EQ(gUpdates.load(), 3) << "a record was read";
  ASSERT_TRUE(passSixSeconds());
  EXPECT_EQ(gUpdates.load(), 3) << "unchanged after the pass";
}

}  // namespace
