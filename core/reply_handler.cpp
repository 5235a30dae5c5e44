// Replies to store: every GET or UNS reply goes to the storing path.
#include "core/reply_handler.h"

#include "base/process.h"
#include "base/process_counters.h"
#include "base/store_log.h"
#include "core/main_loop.h"
#include "store/store_reply.h"

StoreOutcome HandleReplyToStore(char *reply, Batch &batch) {
  StatusBlock status;
  StoreOutcome outcome = StoreReply(reply, gProcess.noTagInfo, &gLoop.collaborative, batch, &status);
  if (outcome == StoreOutcome::kRejected) CountRejected();
  if (outcome == StoreOutcome::kRejected || outcome == StoreOutcome::kLeftUnstored)
    LogStoreBlock(&status);
  return outcome;
}
