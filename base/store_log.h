// Logging under the store service name: texts formatted into a bounded
// buffer and cut to fit, and status blocks.
#ifndef BASE_STORE_LOG_H
#define BASE_STORE_LOG_H

#include "base/messaging.h"

// TAVRO_SERVER_LOGMSG(store service, text) with text cut to 1023 characters.
void LogStoreText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// TAVRO_SERVER_LOGBLK(store service, block, spare block).
void LogStoreBlock(const StatusBlock *block);

// Whether a block holds a failure (its first code above 0).
inline bool Failed(const StatusBlock *block) { return block->code[0] > 0; }

#endif
