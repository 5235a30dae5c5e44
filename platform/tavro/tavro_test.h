/*
 * libtavro test seam: an in-process transport, a log sink and a clock
 * that tests control. Not for production use.
 */
#ifndef TAVRO_TAVRO_TEST_H
#define TAVRO_TAVRO_TEST_H

#include "tavro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every line the library writes (LOGMSG, LOGBLK, DIAG_LOG, KernelDebugLog)
 * is handed to the sink as well, already formatted, without the time
 * stamp. kind is "MSG", "BLK", "DIAG" or "KDBG"; source is the service
 * name, the diag level or "". Null sink: none. */
typedef void (*TavroLogSink)(const char *kind, const char *source,
                             int32_t id, const char *text, void *ctx);
void tavro_set_log_sink(TavroLogSink sink, void *ctx);

/* Overrides the settings that TAVRO_DIAG_LOGSTATE and friends read. */
void tavro_test_set_diag(int on);

/* The in-process transport: must be chosen before TAVRO_SERVER_INIT. All
 * services of the process then meet in memory: a send to a registered
 * service is queued for it; a send to an unregistered one is captured.
 * Streams work the same way: to the registered service in sequence, with
 * its acknowledgement at the next RECEIVE; to any other destination
 * captured and acknowledged at once. */
void tavro_test_use_loopback(void);
/* Queues a copy of msg for the registered service of this process, as if
 * it had arrived from the network. */
void tavro_test_inject(const char *msg);
/* Fails the next n sends with code (facility 12). */
void tavro_test_fail_sends(int n, int32_t code);
/* Takes the oldest captured message (sent to an unregistered service);
 * returns its length and a malloc'ed copy in *msg, or 0 when none. */
int32_t tavro_test_take_sent(char **msg);
/* Services that answer pings in loopback mode besides the registered. */
void tavro_test_add_peer(const char *node, const char *service);
void tavro_test_reset_loopback(void);

/* A controllable clock: while set, GETTIME, GENERATE_TRANSNUM's clock part
 * and tavro_now() follow it. ms = 0 returns to the real clock. */
void tavro_test_set_clock_ms(uint64_t ms);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_TAVRO_TEST_H */
