// Queue reports: a ForwardThread hands its store queue's figures to the
// queue summary library once when it starts and then at most every 5
// seconds, in one of four variants that differ in their failure text, the
// dequeue count and the state rule.
#ifndef FORWARD_QUEUE_REPORT_H
#define FORWARD_QUEUE_REPORT_H

#include <cstdint>

#include "base/messaging.h"
#include "queues/queue_state.h"

// What the last report handed to the summary library.
struct ReportedFigures {
  QueueState state;
  int32_t count, countFactor, sizeMB, sizeFactor, value1, lastSendTime;
  float rate, factor3;
  int16_t sizeLimited;
  uint32_t lastRemovalTime;
  bool operator==(const ReportedFigures &) const = default;
};

// One per ForwardThread; never shared. Times are seconds since 1970 by the
// library's clock (tavro_now); differences are signed 32-bit.
struct QueueReportState {
  uint32_t lastReportTime;   // last successful report
  int32_t recordsRead;       // records read since that report
  uint32_t lastRemovalTime;  // last removal of a sent or discarded record
  uint32_t lastSendTime;     // last successful send
  QueueState queueState;     // last computed queue state
  QueueState previousState;  // previous state for the next computation
  char queueName[2048];      // as the queue summary gives it
  bool reported;             // `last` holds a report
  ReportedFigures last;
};

enum class ReportVariant : int32_t { kStart, kPaused, kPass, kAfterPass };

constexpr int32_t kReportPeriodSeconds = 5;

// True when now - lastReportTime >= 5 seconds.
bool ReportDue(const QueueReportState *state, uint32_t now);

// One report of queue `index`. fileName and threadId serve the failure text
// only. A failed summary writes that text and leaves state as it was, so
// the report is tried again at the next check. A report after a pass
// (kPass, kAfterPass) that would hand on exactly the figures of the last
// one, with no record read since, is skipped: it counts as made, so the
// next is due 5 seconds later. Start and paused reports are always made.
void ReportQueue(ReportVariant variant, int32_t index, const char *fileName,
                 uint32_t threadId, QueueReportState *state, int32_t sendFailures,
                 int32_t discarding);

#endif
