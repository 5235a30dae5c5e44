// One queue report: the queue's summary, the records taken since the last
// report, the queue state, and the figures handed to the summary library.
#include "forward/queue_report.h"
#include "forward/queue_report_testing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "base/process.h"
#include "base/store_log.h"
#include "platform/queue_summary/queue_summary.h"
#include "queues/sf_queue_objects.h"

namespace {

// Builds a queue report in one straight run: fetch the queue's figures, work out its state, gather
// everything into a ReportedFigures and hand that on unless it repeats the last report. Outside
// calls go through a table of function pointers, which tests can replace. What must survive
// between reports lives in the caller's QueueReportState, so the table pointer is the only
// variable the reporting threads share here. ReportQueue does not check the time itself; ReportDue
// answers that from the state a finished report leaves behind.
constexpr int32_t kTextSize = 1024;

// The summary's three texts, which the report does not use, on the heap:
// on the stack they would keep a page more of every ForwardThread's stack
// resident (15000 threads), where a block freed after the report is
// reused by the next.
struct SummaryTexts {
  char text1[kTextSize], text2[kTextSize], text3[kTextSize];
};

void realSummary(int32_t index, char *name, int32_t nameSize, int32_t *countA,
                 int32_t *countB, int32_t *countC, int32_t *mode, char *text1,
                 int32_t text1Size, int32_t *value1, int32_t *value2, int32_t *value3,
                 char *text2, int32_t text2Size, char *text3, int32_t text3Size,
                 double *factor1, double *factor2, double *factor3, int64_t *totalBytes,
                 StatusBlock *status) {
  GetSFQueueSummary(index, name, nameSize, countA, countB, countC, mode, text1, text1Size,
                    value1, value2, value3, text2, text2Size, text3, text3Size, factor1,
                    factor2, factor3, totalBytes, status);
}

int32_t realComputeState(int32_t mode, int32_t previous, float factor, int32_t failures,
                         int16_t discarding) {
  return ComputeSFQueueState(mode, previous, factor, failures, discarding);
}

void realDequeued(const char *queueName, int32_t records, uint32_t lastRemovalTime) {
  // The library takes the time as signed: the bits stay the same, so a time past INT32_MAX arrives
  // negative.
  CalculateDequeueMessages(queueName, records, static_cast<int32_t>(lastRemovalTime));
}

void realUpdate(const char *queueName, int32_t state, int32_t count, int32_t countFactor,
                float factor1, int32_t sizeMB, int32_t sizeFactor, float factor3,
                int32_t value1, int16_t sizeLimited, int32_t lastSendTime) {
  UpdateSFQueueEntry(queueName, state, count, countFactor, factor1, sizeMB, sizeFactor,
                     factor3, value1, sizeLimited, lastSendTime);
}

const QueueReportCalls kRealCalls = {realSummary, realComputeState, realDequeued, realUpdate};
// Atomic because ForwardThreads may load it while SetQueueReportCalls stores another table.
std::atomic<const QueueReportCalls *> gCalls{&kRealCalls};

// Truncated toward zero, held to the 32-bit range (a NaN gives 0).
int32_t truncated(double v) {
  // Must come first: a NaN fails both range tests below and would reach the cast, which is
  // undefined for it.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Every text takes the same arguments in the same order (thread, index, file, queue, code), since
// logFailure passes one fixed list to whichever is chosen.
const char *failureFormat(ReportVariant variant) {
  switch (variant) {
    case ReportVariant::kStart:
      return "ForwardThread(%u) entry=%d file=*%s* quename=%s - GetSFQueueSummary failed "
             "error=%d\n";
    case ReportVariant::kPaused:
    case ReportVariant::kPass:
      return "ForwardThread(%u) entry=%d file=*%s* quename=%s- GetSFQueueSummary 1 failed "
             "error=%d\n";
    case ReportVariant::kAfterPass:
      break;
  }
  return "ForwardThread(%u) entry=%d file=*%s* quename=%s - GetSFQueueSummary 2 failed "
         "error=%d\n";
}

// Only kPass lets send failures and discarding reach computeState; kStart and kAfterPass pass
// zeros whatever the caller gave. kPaused bypasses the computation: 7 when discarding is 1,
// otherwise 2.
int32_t stateFor(const QueueReportCalls *calls, ReportVariant variant, int32_t mode,
                 const QueueReportState *state, float rate, int32_t sendFailures,
                 int32_t discarding) {
  switch (variant) {
    case ReportVariant::kStart:
      return calls->computeState(mode, 0, rate, 0, 0);
    case ReportVariant::kPaused:
      return discarding == 1 ? 7 : 2;
    case ReportVariant::kPass:
      return calls->computeState(mode, state->previousState, rate, sendFailures,
                                 static_cast<int16_t>(discarding));
    case ReportVariant::kAfterPass:
      break;
  }
  return calls->computeState(mode, state->previousState, rate, 0, 0);
}

// Out of line, as every writer of a log line on a ForwardThread is.
__attribute__((noinline)) void logFailure(ReportVariant variant, int32_t index,
                                          const char *fileName, uint32_t threadId,
                                          const char *queueName, int32_t code) {
  LogStoreText(failureFormat(variant), threadId, index, fileName != nullptr ? fileName : "",
               queueName, code);
}

// Nothing read and nothing reported changed: an idle queue, told already.
bool unchanged(ReportVariant variant, const QueueReportState *state,
               const ReportedFigures &figures) {
  bool afterPass = variant == ReportVariant::kPass || variant == ReportVariant::kAfterPass;
  // `reported` is tested before `last` because `last` means nothing until a first report has
  // filled it. A removal without a new read still counts as a change, as lastRemovalTime is among
  // the figures.
  return afterPass && state->reported && state->recordsRead == 0 && state->last == figures;
}

}  // namespace

bool ReportDue(const QueueReportState *state, uint32_t now) {
  // The unsigned subtraction keeps this right across a wrap of the clock: last 0xFFFFFFFE and now
  // 3 give 5, so a report is due. If the clock steps back, the difference is negative and nothing
  // is due until it catches up.
  return static_cast<int32_t>(now - state->lastReportTime) >= kReportPeriodSeconds;
}

void SetQueueReportCalls(const QueueReportCalls *calls) {
  // Only the pointer is kept, so the table must outlive every report that may have loaded it.
  gCalls = calls != nullptr ? calls : &kRealCalls;
}

void ReportQueue(ReportVariant variant, int32_t index, const char *fileName,
                 uint32_t threadId, QueueReportState *state, int32_t sendFailures,
                 int32_t discarding) {
  // Loaded once, so one report uses a single table even if it is replaced meanwhile.
  const QueueReportCalls *calls = gCalls.load();
  int32_t countA = 0, countB = 0, countC = 0, mode = 0;
  int32_t value1 = 0, value2 = 0, value3 = 0;
  double factor1 = 0, factor2 = 0, factor3 = 0;
  int64_t totalBytes = 0;
  StatusBlock status;
  TAVRO_SERVER_INITBLK(&status);
  // Keeps the name a valid empty string for the failure text when the summary is never called.
  state->queueName[0] = '\0';
  std::unique_ptr<SummaryTexts> texts(new (std::nothrow) SummaryTexts);
  if (texts) {
    calls->summary(index, state->queueName, sizeof state->queueName, &countA, &countB,
                   &countC, &mode, texts->text1, kTextSize, &value1, &value2, &value3,
                   texts->text2, kTextSize, texts->text3, kTextSize, &factor1, &factor2,
                   &factor3, &totalBytes, &status);
  } else {
    // Lack of memory becomes a failed status and so takes the same path as a failed summary.
    TAVRO_SERVER_LDBLK(TAVRO_FAC_LIB, TAVRO_E_NOMEM, &status);
  }
  texts.reset();
  if (tavro_failed(&status)) {
    logFailure(variant, index, fileName, threadId, state->queueName, status.code[0]);
    // lastReportTime and recordsRead stay untouched, so the report remains due and the records are
    // counted in the next one that succeeds.
    return;
  }
  // Whole megabytes, rounded down: 1572864 bytes give 1. sizeFactor is computed from this rounded
  // figure, so with factor3 at 1.5 it becomes 1.
  auto sizeMB = static_cast<int32_t>(totalBytes / 1048576);
  auto rate = static_cast<float>(factor1);
  int32_t queueState = stateFor(calls, variant, mode, state, rate, sendFailures, discarding);
  // The initializers follow the member order of ReportedFigures. countFactor uses the double
  // factor1, not the narrowed rate: 7 records at 1.5 give 10.5, stored as 10.
  ReportedFigures figures{queueState,
                          countA,
                          truncated(countA * factor1),
                          sizeMB,
                          truncated(sizeMB * factor3),
                          value1,
                          static_cast<int32_t>(state->lastSendTime),
                          rate,
                          static_cast<float>(factor3),
                          static_cast<int16_t>(gProcess.maxQueueFileSize != 0 ? 1 : 0),
                          state->lastRemovalTime};
  if (!unchanged(variant, state, figures)) {
    if (variant != ReportVariant::kStart)
      calls->dequeued(state->queueName, state->recordsRead, state->lastRemovalTime);
    calls->update(state->queueName, figures.state, figures.count, figures.countFactor,
                  figures.rate, figures.sizeMB, figures.sizeFactor, figures.factor3,
                  figures.value1, figures.sizeLimited, figures.lastSendTime);
    state->last = figures;
    state->reported = true;
  }
  // Outside the block above, so a skipped report updates the state as well.
  state->queueState = queueState;
  // A start report leaves previousState, lastReportTime and recordsRead as the caller set them.
  if (variant == ReportVariant::kStart) return;
  state->previousState = state->queueState;
  state->lastReportTime = tavro_now();
  // Cleared only after `dequeued` has been given the count; on a skipped report it was already 0.
  state->recordsRead = 0;
}
