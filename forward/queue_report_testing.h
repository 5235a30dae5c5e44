// What tests and benchmarks do to the queue reports and the process never
// does.
#ifndef FORWARD_QUEUE_REPORT_TESTING_H
#define FORWARD_QUEUE_REPORT_TESTING_H

#include <cstdint>

#include "forward/queue_report.h"

// The outside calls of a report, replaceable so tests can see exactly what
// is passed. Null members are not allowed; SetQueueReportCalls(nullptr)
// restores the real queue objects and queue summary library.
struct QueueReportCalls {
  void (*summary)(int32_t index, QueueSummary *summary, StatusBlock *status);
  QueueState (*computeState)(QueueMode mode, QueueState previous, float appendRate,
                             int32_t failures, int16_t discarding);
  void (*dequeued)(const char *queueName, int32_t records, uint32_t lastRemovalTime);
  void (*update)(const char *queueName, int32_t state, int32_t count, int32_t countFactor,
                 float factor1, int32_t sizeMB, int32_t sizeFactor, float factor3,
                 int32_t value1, int16_t sizeLimited, int32_t lastSendTime);
};
void SetQueueReportCalls(const QueueReportCalls *calls);

#endif
