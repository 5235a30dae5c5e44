// Replies to store: every GET or UNS reply goes to the storing path.
#include "core/reply_handler.h"

#include "core/main_loop.h"
#include "base/process.h"
#include "base/store_log.h"
#include "store/store_reply.h"

void HandleReplyToStore(char *reply) {
  StoreReply(reply, gProcess.noTagInfo, &gLoop.mainBlock, &gLoop.collaborative);
  if (!tavro_failed(&gLoop.mainBlock)) return;
  LogMainBlock();
  if (ReplyLeftUnstored(&gLoop.mainBlock)) gLoop.refuseInHand = 1;
}
