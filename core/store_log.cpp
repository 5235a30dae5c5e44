// Log lines of the store task.
#include "core/store_log.h"

#include <cstdarg>
#include <cstdio>

#include "core/main_loop.h"
#include "core/process.h"

// vsnprintf cuts the formatted line at 1023 characters plus the terminating zero, so a longer one
// loses its tail.
void LogStoreText(const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG(gProcess.storeService, text, &blk);
}

// The call gets spareBlock as its own block, apart from the one being logged.
void LogStoreBlock(const StatusBlock *block) {
  TAVRO_SERVER_LOGBLK(gProcess.storeService, block, &gLoop.spareBlock);
}

void LogMainBlock() { LogStoreBlock(&gLoop.mainBlock); }
