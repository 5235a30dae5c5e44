// Queue reports: a ForwardThread hands its store queue's figures to the
// queue summary library once when it starts and then at most every 5
// seconds, in one of four variants that differ in their failure text, the
// dequeue count and the state rule.
#ifndef FORWARD_QUEUE_REPORT_H
#define FORWARD_QUEUE_REPORT_H

#include <cstdint>

#include "base/messaging.h"

// One per ForwardThread; never shared. Times are seconds since 1970 by the
// library's clock (tavro_now); differences are signed 32-bit.
struct QueueReportState {
  uint32_t lastReportTime;   // last successful report
  int32_t recordsRead;       // records read since that report
  uint32_t lastRemovalTime;  // last removal of a sent or discarded record
  uint32_t lastSendTime;     // last successful send
  int32_t queueState;        // last computed queue state
  int32_t previousState;     // previous state for the next computation
  char queueName[2048];      // as the queue summary gives it
};

enum class ReportVariant : int32_t { kStart, kPaused, kPass, kAfterPass };

constexpr int32_t kReportPeriodSeconds = 5;

// True when now - lastReportTime >= 5 seconds.
bool ReportDue(const QueueReportState *state, uint32_t now);

// One report of queue `index`. fileName and threadId serve the failure text
// only. A failed summary writes that text and leaves state as it was, so
// the report is tried again at the next check.
void ReportQueue(ReportVariant variant, int32_t index, const char *fileName,
                 uint32_t threadId, QueueReportState *state, int32_t sendFailures,
                 int32_t discarding);

#endif
