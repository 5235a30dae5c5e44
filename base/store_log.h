// Logging under the store service name: texts formatted into a bounded
// heap block and cut to fit, and status blocks.
#ifndef BASE_STORE_LOG_H
#define BASE_STORE_LOG_H

#include "base/messaging.h"

// TAVRO_SERVER_LOGMSG(store service, text) with text cut to 1023 characters.
// Takes no stack for the text, so the ForwardThreads use it too.
void LogStoreText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// TAVRO_SERVER_LOGBLK(store service, block, spare block).
void LogStoreBlock(const StatusBlock *block);

#endif
