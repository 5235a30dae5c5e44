/*
 * The queue summary library: keeps the latest report of every store queue
 * and publishes them in the data directory as "queue_status.json" and
 * "queue_status.prom" (Prometheus text), each replaced atomically, at most
 * once a second, by a background writer (a report never waits for the
 * disk). docs/queues.md describes both files. Results: 0.
 */
#ifndef QUEUE_SUMMARY_QUEUE_SUMMARY_H
#define QUEUE_SUMMARY_QUEUE_SUMMARY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* count records were stored in the queue. */
int32_t CalculateEnqueueMessages(const char *queueName, int32_t count);
/* count records were taken; lastTake: seconds since 1970. */
int32_t CalculateDequeueMessages(const char *queueName, int32_t count, int32_t lastTake);
/* The queue's latest report; lastSend: seconds since 1970. */
int32_t UpdateSFQueueEntry(const char *queueName, int32_t state, int32_t count,
                           int32_t countTimesRate, float rate, int32_t sizeMB,
                           int32_t sizeTimesFactor, float factor, int32_t value1,
                           int16_t limited, int32_t lastSend);
/* Writes both files now and stops the writer; a later call starts it
 * again. Tests, and a clean end of the process. */
void QueueSummaryShutdown(void);

#ifdef __cplusplus
}
#endif

#endif
