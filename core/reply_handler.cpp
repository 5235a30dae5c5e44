// Replies to store: every GET or UNS reply goes to the storing path.
#include "core/reply_handler.h"

#include "core/main_loop.h"
#include "base/process.h"
#include "base/store_log.h"
#include "base/process_counters.h"
#include "store/store_codes.h"
#include "store/store_reply.h"

namespace {

// The storing path refused the reply itself, before any queue saw it.
bool rejected(const StatusBlock *status) {
  int32_t code = status->code[0];
  return code == kErrGetReplyRejected || code == kErrUnsReplyRejected ||
         code == kErrNoMatchingEntry;
}

}  // namespace

void HandleReplyToStore(char *reply) {
  StoreReply(reply, gProcess.noTagInfo, &gLoop.mainBlock, &gLoop.collaborative);
  if (!tavro_failed(&gLoop.mainBlock)) return;
  if (rejected(&gLoop.mainBlock)) CountRejected();
  LogMainBlock();
  if (ReplyLeftUnstored(&gLoop.mainBlock)) gLoop.refuseInHand = 1;
}
