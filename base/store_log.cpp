// Log lines of the store task.
#include "base/store_log.h"

#include <cstdarg>
#include <memory>
#include <new>

#include "base/process.h"
#include "base/text_block.h"

void LogStoreText(const char *fmt, ...) {
  // On the heap: on the stack the line would take every ForwardThread that
  // logs a page deeper into its stack, and keep that page resident.
  constexpr size_t kLineSize = 1024;
  std::unique_ptr<char[]> line(new (std::nothrow) char[kLineSize]);
  if (!line) return;
  TextBlock text(line.get(), kLineSize);
  va_list ap;
  va_start(ap, fmt);
  text.AddV(fmt, ap);
  va_end(ap);
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG(gProcess.storeService, text.text(), &blk);
}

void LogStoreBlock(const StatusBlock *block) {
  // The spare block only receives the log call's own failure, which no
  // caller reads, so each call has one of its own.
  StatusBlock spare;
  TAVRO_SERVER_LOGBLK(gProcess.storeService, block, &spare);
}
