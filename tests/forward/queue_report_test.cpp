// Queue reports in their four variants, against recorded outside calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "forward/queue_report.h"
#include "forward/queue_report_testing.h"
#include "platform/tavro/tavro_test.h"
#include "queues/queue_codes.h"
#include "tests/support/log_capture.h"

namespace {

// What the fake summary hands out, chosen so that rounding shows: totalBytes is one byte below 3
// MiB, and 2.75 and 0.5 are exact in binary, so narrowing them to float loses nothing.
struct Summary {
  int32_t records = 12;
  QueueMode mode = QueueMode::kWarning;
  int32_t fillPercent = 5;
  double appendRate = 2.75;
  double fillRatio = 0.5;
  int64_t totalBytes = 3 * 1048576 - 1;
  int32_t failCode = 0;  // above 0: the summary fails with it
};

// One recorded update call, its fields in the order of the call's arguments. The name is copied
// into a string, so it stays valid after the caller's buffer changes.
struct Update {
  std::string name;
  int32_t state, count, countFactor;
  float factor1;
  int32_t sizeMB, sizeFactor;
  float factor3;
  int32_t value1;
  int16_t limited;
  int32_t lastSend;
};

struct Compute {
  QueueMode mode;
  QueueState previous;
  float factor;
  int32_t failures;
  int16_t discarding;
};

struct Dequeue {
  std::string name;
  int32_t records;
  uint32_t lastRemoval;
};

// The report calls are plain function pointers without a context argument, so the fakes share
// their input and their recordings through these globals. SetUp resets all four.
Summary gSummary;
std::vector<Update> gUpdates;
std::vector<Compute> gComputes;
std::vector<Dequeue> gDequeues;

void summary(int32_t index, QueueSummary *s, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  // The name is filled in before the failure check, because the failure lines expected below still
  // contain QUEUE_8.
  s->name = "QUEUE_" + std::to_string(index);
  if (gSummary.failCode > 0) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, gSummary.failCode, status);
    return;
  }
  s->records = gSummary.records;
  s->mode = gSummary.mode;
  s->fillPercent = gSummary.fillPercent;
  s->appendRate = gSummary.appendRate;
  s->fillRatio = gSummary.fillRatio;
  s->totalBytes = gSummary.totalBytes;
}

// Numbers no real state has, so the test sees which result was kept.
QueueState computeState(QueueMode mode, QueueState previous, float factor, int32_t failures,
                        int16_t discarding) {
  // Recorded before the size is taken, so the first call after a SetUp returns 30 + 1 = 31, the
  // second would return 32.
  gComputes.push_back({mode, previous, factor, failures, discarding});
  return static_cast<QueueState>(30 + static_cast<int32_t>(gComputes.size()));
}

void dequeued(const char *name, int32_t records, uint32_t lastRemoval) {
  gDequeues.push_back({name, records, lastRemoval});
}

void update(const char *name, int32_t state, int32_t count, int32_t countFactor, float factor1,
            int32_t sizeMB, int32_t sizeFactor, float factor3, int32_t value1, int16_t limited,
            int32_t lastSend) {
  gUpdates.push_back({name, state, count, countFactor, factor1, sizeMB, sizeFactor, factor3,
                      value1, limited, lastSend});
}

// Initialized by position: the order has to match the members of QueueReportCalls.
const QueueReportCalls kCalls = {summary, computeState, dequeued, update};

class QueueReport : public ::testing::Test {
 protected:
  // Also called by the tests themselves between table rows, so it must reset everything a report
  // can change. The state starts with non-default values, which makes a reset or an untouched
  // field visible, and its last report lies 10 seconds before the fixed clock.
  void SetUp() override {
    SetDefaultProcessSettings("MYSVC", "DEVNODE");
    gSummary = Summary{};
    gUpdates.clear();
    gComputes.clear();
    gDequeues.clear();
    log_.Clear();
    SetQueueReportCalls(&kCalls);
    tavro_test_set_clock_ms(uint64_t{1'800'000'000} * 1000);
    state_ = QueueReportState{};
    state_.lastReportTime = 1'799'999'990;
    state_.recordsRead = 4;
    state_.lastRemovalTime = 1'799'999'995;
    state_.lastSendTime = 1'799'999'996;
    state_.previousState = QueueState::kFull;
  }
  // The calls and the clock are process-wide, so neither may carry over into the next test.
  void TearDown() override {
    SetQueueReportCalls(nullptr);
    tavro_test_set_clock_ms(0);
  }
  QueueReportState state_;
  LogCapture log_;
};

TEST_F(QueueReport, DueAfterFiveSeconds) {
  QueueReportState s{};
  s.lastReportTime = 1000;
  EXPECT_FALSE(ReportDue(&s, 1004));
  EXPECT_TRUE(ReportDue(&s, 1005));
  // In unsigned arithmetic 999 - 1000 wraps to a huge number, so a bare check for a difference of
  // at least 5 would wrongly call this due.
  EXPECT_FALSE(ReportDue(&s, 999));  // a clock that went back is not a due report
}

// What each variant computes, calls and resets.
struct VariantCase {
  ReportVariant variant;
  int32_t discarding;
  // The paused rows expect 7 or 2, depending on discarding; those states do not come from
  // computeState, which is not called for them.
  int32_t expectedState;  // 31: the first computeState result
  Compute compute;        // expected arguments when computed
  bool dequeues;
};

TEST_F(QueueReport, Variants) {
  // Every row is run with 9 failures and a previous state of kFull. Only kPass hands on the
  // failures and the discarding flag; kAfterPass keeps the previous state but passes zeros for
  // both, and kStart also replaces the previous state with kNormal.
  const VariantCase cases[] = {
      {ReportVariant::kStart, 1, 31, {QueueMode::kWarning, QueueState::kNormal, 2.75f, 0, 0},
       false},
      {ReportVariant::kPaused, 1, 7, {}, true},
      {ReportVariant::kPaused, 0, 2, {}, true},
      {ReportVariant::kPass, 1, 31, {QueueMode::kWarning, QueueState::kFull, 2.75f, 9, 1}, true},
      {ReportVariant::kAfterPass, 1, 31, {QueueMode::kWarning, QueueState::kFull, 2.75f, 0, 0},
       true},
  };
  for (const VariantCase &c : cases) {
    // Gives each row fresh state and empty recordings. Without it the call counts would add up and
    // the computed state would move on from 31 to 32.
    SetUp();
    SCOPED_TRACE(static_cast<int>(c.variant));
    ReportQueue(c.variant, 8, "/data/TAVRO_STORE_N.S", 77, &state_, 9, c.discarding);
    ASSERT_EQ(gUpdates.size(), 1u);
    const Update &u = gUpdates[0];
    EXPECT_EQ(u.name, "QUEUE_8");
    EXPECT_EQ(u.state, c.expectedState);
    EXPECT_EQ(static_cast<int32_t>(state_.queueState), c.expectedState);
    EXPECT_EQ(std::string(state_.queueName), "QUEUE_8");
    bool paused = c.variant == ReportVariant::kPaused;
    ASSERT_EQ(gComputes.size(), paused ? 0u : 1u);
    if (!paused) {
      EXPECT_EQ(gComputes[0].mode, c.compute.mode);
      EXPECT_EQ(gComputes[0].previous, c.compute.previous);
      EXPECT_FLOAT_EQ(gComputes[0].factor, c.compute.factor);
      EXPECT_EQ(gComputes[0].failures, c.compute.failures);
      EXPECT_EQ(gComputes[0].discarding, c.compute.discarding);
    }
    // The start report makes no dequeued call; the others hand over the 4 records read and the
    // time of the last removal.
    ASSERT_EQ(gDequeues.size(), c.dequeues ? 1u : 0u);
    if (c.dequeues) {
      EXPECT_EQ(gDequeues[0].name, "QUEUE_8");
      EXPECT_EQ(gDequeues[0].records, 4);
      EXPECT_EQ(gDequeues[0].lastRemoval, 1'799'999'995u);
    }
    if (c.variant == ReportVariant::kStart) {
      // The start report moves nothing: the thread sets its own start time.
      EXPECT_EQ(state_.recordsRead, 4);
      EXPECT_EQ(state_.previousState, QueueState::kFull);
      EXPECT_EQ(state_.lastReportTime, 1'799'999'990u);
    } else {
      // The count just handed over starts again from zero, and the state just reported becomes the
      // previous state for the next report.
      EXPECT_EQ(state_.recordsRead, 0);
      EXPECT_EQ(static_cast<int32_t>(state_.previousState), c.expectedState);
      EXPECT_EQ(state_.lastReportTime, 1'800'000'000u);
    }
  }
}

TEST_F(QueueReport, FiguresHandedOn) {
  ReportQueue(ReportVariant::kPass, 8, "f", 77, &state_, 0, 0);
  ASSERT_EQ(gUpdates.size(), 1u);
  const Update &u = gUpdates[0];
  EXPECT_EQ(u.count, 12);
  EXPECT_EQ(u.countFactor, 33);  // 12 x 2.75
  EXPECT_FLOAT_EQ(u.factor1, 2.75f);
  // 3145727 / 1048576 is cut down to 2 whole megabytes, not rounded up to 3.
  EXPECT_EQ(u.sizeMB, 2);        // one byte short of 3 MiB
  EXPECT_EQ(u.sizeFactor, 1);    // 2 x 0.5
  EXPECT_FLOAT_EQ(u.factor3, 0.5f);
  EXPECT_EQ(u.value1, 5);
  EXPECT_EQ(u.limited, 0);       // no maximum queue file size
  EXPECT_EQ(u.lastSend, 1'799'999'996);

  // The second report reuses the same state, with only the limit and two summary figures changed.
  // A configured limit turns limited from 0 to 1, and a single extra byte lifts the size from 2 to
  // 3.
  gProcess.maxQueueFileSize = 100;
  gSummary.appendRate = -1.9;  // truncated toward zero
  gSummary.totalBytes = 3 * 1048576;
  ReportQueue(ReportVariant::kPass, 8, "f", 77, &state_, 0, 0);
  ASSERT_EQ(gUpdates.size(), 2u);
  EXPECT_EQ(gUpdates[1].limited, 1);
  EXPECT_EQ(gUpdates[1].countFactor, -22);  // 12 x -1.9 = -22.8
  EXPECT_EQ(gUpdates[1].sizeMB, 3);
}

// The expected text is spelled out per variant, because the lines differ in the space before the
// dash and in the number after the call's name.
struct FailureCase {
  ReportVariant variant;
  std::string line;
};

TEST_F(QueueReport, FailedSummaryWritesItsLineAndReportsNothing) {
  const FailureCase cases[] = {
      {ReportVariant::kStart,
       "ForwardThread(77) entry=8 file=*/d/F* quename=QUEUE_8 - GetSFQueueSummary failed "
       "error=" + std::to_string(kErrNoQueue)},
      {ReportVariant::kPaused,
       "ForwardThread(77) entry=8 file=*/d/F* quename=QUEUE_8- GetSFQueueSummary 1 failed "
       "error=" + std::to_string(kErrNoQueue)},
      {ReportVariant::kPass,
       "ForwardThread(77) entry=8 file=*/d/F* quename=QUEUE_8- GetSFQueueSummary 1 failed "
       "error=" + std::to_string(kErrNoQueue)},
      {ReportVariant::kAfterPass,
       "ForwardThread(77) entry=8 file=*/d/F* quename=QUEUE_8 - GetSFQueueSummary 2 failed "
       "error=" + std::to_string(kErrNoQueue)},
  };
  // (The sink is given lines without their line feed.)
  for (const FailureCase &c : cases) {
    // Clears the log as well, so the exact comparison below sees just this row's two lines.
    SetUp();
    gSummary.failCode = kErrNoQueue;
    // A state the fakes never produce, so any write to it by a failed report would show.
    state_.queueState = QueueState::kSendFailingFull;
    QueueReportState before = state_;
    // Retried at every check while it fails, its line each time.
    ReportQueue(c.variant, 8, "/d/F", 77, &state_, 0, 0);
    ReportQueue(c.variant, 8, "/d/F", 77, &state_, 0, 0);
    // The last report time is still 1799999990, 10 seconds back, so the report stays due and is
    // tried again at the next check.
    EXPECT_TRUE(ReportDue(&state_, 1'800'000'000));
    EXPECT_EQ(log_.Texts("MSG"), (std::vector<std::string>{c.line, c.line}));
    EXPECT_TRUE(gUpdates.empty());
    EXPECT_TRUE(gDequeues.empty());
    EXPECT_EQ(state_.queueState, before.queueState);
    // The 4 records read are kept rather than lost, so a later report that succeeds can still hand
    // them over.
    EXPECT_EQ(state_.recordsRead, before.recordsRead);
    EXPECT_EQ(state_.lastReportTime, before.lastReportTime);
  }
}

}  // namespace
