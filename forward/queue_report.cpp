// One queue report: the queue's summary, the records taken since the last
// report, the queue state, and the figures handed to the summary library.
#include "forward/queue_report.h"
#include "forward/queue_report_testing.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/process.h"
#include "base/store_log.h"
#include "platform/queue_summary/queue_summary.h"
#include "queues/sf_queue_objects.h"

namespace {

// This wrapper and the three after it give the queue library's functions the signatures that
// QueueReportCalls holds, so ReportQueue reaches them only through a table that can be exchanged.
void realSummary(int32_t index, QueueSummary *summary, StatusBlock *status) {
  GetSFQueueSummary(index, summary, status);
}

QueueState realComputeState(QueueMode mode, QueueState previous, float appendRate,
                            int32_t failures, int16_t discarding) {
  return ComputeSFQueueState(mode, previous, appendRate, failures, discarding);
}

void realDequeued(const char *queueName, int32_t records, uint32_t lastRemovalTime) {
  CalculateDequeueMessages(queueName, records, static_cast<int32_t>(lastRemovalTime));
}

void realUpdate(const char *queueName, int32_t state, int32_t count, int32_t countFactor,
                float factor1, int32_t sizeMB, int32_t sizeFactor, float factor3,
                int32_t value1, int16_t sizeLimited, int32_t lastSendTime) {
  UpdateSFQueueEntry(queueName, state, count, countFactor, factor1, sizeMB, sizeFactor,
                     factor3, value1, sizeLimited, lastSendTime);
}

const QueueReportCalls kRealCalls = {realSummary, realComputeState, realDequeued, realUpdate};
// ReportQueue loads this pointer once per report, so a table exchanged meanwhile takes effect from
// the next report and one report never mixes two.
std::atomic<const QueueReportCalls *> gCalls{&kRealCalls};

// Truncated toward zero, held to the 32-bit range (a NaN gives 0).
int32_t truncated(double v) {
  // Only a NaN differs from itself. It has to be caught here, because both range checks are false
  // for it and the cast of a NaN is undefined.
  if (!(v == v)) return 0;
  // Both limits are exact as doubles, and the cast of anything beyond them would be undefined: 3e9
  // gives INT32_MAX, while -2.7 passes both checks and gives -2.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Every format takes the same arguments in the same order (thread, entry, file, queue name, code),
// since logFailure passes one list to whichever is chosen.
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

// A start computes from kNormal, a pass from the previous state with the failures and the
// discarding flag, and the report after a pass from the previous state with both at zero. A paused
// queue's state is chosen without asking computeState.
QueueState stateFor(const QueueReportCalls *calls, ReportVariant variant, QueueMode mode,
                 const QueueReportState *state, float rate, int32_t sendFailures,
                 int32_t discarding) {
  switch (variant) {
    case ReportVariant::kStart:
      return calls->computeState(mode, QueueState::kNormal, rate, 0, 0);
    case ReportVariant::kPaused:
      return discarding == 1 ? QueueState::kDiscarding : kPaused;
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
  // The last figures count only once reported is set, and a record read since forces a report even
  // when the figures are equal.
  return afterPass && state->reported && state->recordsRead == 0 && state->last == figures;
}

// The name as the summary gave it, also when it failed after the name (the
// start line shows it). The summary bounds it to what queueName holds.
void keepName(const std::string &name, QueueReportState *state) {
  static_assert(sizeof state->queueName > kQueueSummaryNameMax);
  // A longer name is cut to leave one byte for the terminating zero.
  size_t length = name.size() < sizeof state->queueName ? name.size()
                                                         : sizeof state->queueName - 1;
  std::memcpy(state->queueName, name.data(), length);
  state->queueName[length] = '\0';
}

}  // namespace

bool ReportDue(const QueueReportState *state, uint32_t now) {
  // The signed difference stays right when the 32-bit clock wraps: now 5 and last 4294967290 give
  // 11. A last time slightly ahead of now gives a negative number, so not due.
  return static_cast<int32_t>(now - state->lastReportTime) >= kReportPeriodSeconds;
}

void SetQueueReportCalls(const QueueReportCalls *calls) {
  // Only the pointer is kept, so the table must outlive its use; null brings the real calls back.
  gCalls = calls != nullptr ? calls : &kRealCalls;
}

void ReportQueue(ReportVariant variant, int32_t index, const char *fileName,
                 uint32_t threadId, QueueReportState *state, int32_t sendFailures,
                 int32_t discarding) {
  const QueueReportCalls *calls = gCalls.load();
  StatusBlock status;
  TAVRO_SERVER_INITBLK(&status);
  QueueSummary summary;
  calls->summary(index, &summary, &status);
  // Done before the status check, so that the failure line below can show the name.
  keepName(summary.name, state);
  if (tavro_failed(&status)) {
    logFailure(variant, index, fileName, threadId, state->queueName, status.code[0]);
    // recordsRead and lastReportTime stay as they were, so the next report that succeeds still
    // counts these records.
    return;
  }
  // Whole megabytes, the rest dropped: 1572864 bytes give 1. The size factor below is computed
  // from this cut value.
  auto sizeMB = static_cast<int32_t>(summary.totalBytes / 1048576);
  auto rate = static_cast<float>(summary.appendRate);
  QueueState queueState =
      stateFor(calls, variant, summary.mode, state, rate, sendFailures, discarding);
  // The products are cut toward zero: 7 records at a rate of 1.5 give 10.
  ReportedFigures figures{queueState,
                          summary.records,
                          truncated(summary.records * summary.appendRate),
                          sizeMB,
                          truncated(sizeMB * summary.fillRatio),
                          summary.fillPercent,
                          static_cast<int32_t>(state->lastSendTime),
                          rate,
                          static_cast<float>(summary.fillRatio),
                          static_cast<int16_t>(gProcess.maxQueueFileSize != 0 ? 1 : 0),
                          state->lastRemovalTime};
  if (!unchanged(variant, state, figures)) {
    // recordsRead grows when ReadRecord takes a record from the queue, not when a held one is
    // tried again, so a retried record is counted once.
    if (variant != ReportVariant::kStart)
      calls->dequeued(state->queueName, state->recordsRead, state->lastRemovalTime);
    calls->update(state->queueName, static_cast<int32_t>(figures.state), figures.count,
                  figures.countFactor, figures.rate, figures.sizeMB, figures.sizeFactor, figures.factor3,
                  figures.value1, figures.sizeLimited, figures.lastSendTime);
    state->last = figures;
    state->reported = true;
  }
  state->queueState = queueState;
  // A start leaves previousState, the report time and the record count untouched.
  if (variant == ReportVariant::kStart) return;
  state->previousState = state->queueState;
  // Set even when nothing was handed over, so an unchanged queue also waits a full period before
  // ReportDue is true again.
  state->lastReportTime = tavro_now();
  // No count is lost here: unchanged holds only when it is already zero, and otherwise it has just
  // been handed to dequeued.
  state->recordsRead = 0;
}
