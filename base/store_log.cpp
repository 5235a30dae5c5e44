// Log lines of the store task.
#include "base/store_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/process.h"

void LogStoreText(const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG(gProcess.storeService, text, &blk);
}

void LogStoreBlock(const StatusBlock *block) {
  // The spare block only receives the log call's own failure, which no
  // caller reads, so each call has one of its own.
  StatusBlock spare;
  TAVRO_SERVER_LOGBLK(gProcess.storeService, block, &spare);
}
