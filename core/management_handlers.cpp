// Collaborative management requests: the control they ask for, then the
// reply.
#include "core/management_handlers.h"

#include "core/main_loop.h"
#include "base/log_throttle.h"
#include "base/printable_name.h"
#include "base/process.h"
#include "base/store_log.h"
#include "forward/forward_registry.h"
#include "lists/list_tables.h"
#include "store/collaborative_control.h"

namespace {

// Builds the reply with build (which fills the spare block) and posts it.
// The main block is the result the reply carries: emptied, it says the
// request was carried out.
//
// The main loop waits on no requester: the request is acknowledged first,
// ahead of the batch it came in (its sender may wait for that before it
// reads the reply, as a client on one thread does), and the reply is
// posted, not sent: a requester that never acknowledges it costs one log
// line a period, never a pass of the loop. What the request changed is
// saved with its batch as before; the reply said as much already.
// logFailure false: the request's lines were left out under its sender's
// limit, and so is a failure to answer it.
template <typename Build>
void sendReply(Build build, bool logFailure = true) {
  StatusBlock ack;
  TAVRO_SERVER_ACK_HELD(&ack);  // a request that came on a stream waits for its batch
  TAVRO_SERVER_INITBLK(&gLoop.mainBlock);
  TAVRO_SERVER_INITBLK(&gLoop.spareBlock);
  char *reply = nullptr;
  build(&reply);
  if (tavro_failed(&gLoop.spareBlock) || reply == nullptr) {
    if (logFailure) LogStoreBlock(&gLoop.spareBlock);
    if (reply != nullptr) TAVRO_SERVER_FREEMSG(reply);
    return;
  }
  TAVRO_SERVER_POST(gProcess.sendTimeout, reply, &gLoop.spareBlock);
  // The block that holds the failure is the one worth logging.
  if (logFailure && tavro_failed(&gLoop.spareBlock)) LogStoreBlock(&gLoop.spareBlock);
  TAVRO_SERVER_FREEMSG(reply);
}

// The forward status line names the last entry with a pause requested.
void logForwardStatus(int32_t named, int32_t paused) {
  if (named < 0 || named >= kListSlots) {
    LogStoreText("Tavro Collaborative - Sending status of forward queue for no destination "
                 "with a pause requested as %d\n",
                 static_cast<int>(paused));
    return;
  }
  const StoreListEntry &e = gStoreList.entries[named];
  LogStoreText("Tavro Collaborative - Sending status of forward queue for Node: %s, "
               "Service: %s as %d\n",
               Printable(e.msgDest.node).s, Printable(e.msgDest.service).s,
               static_cast<int>(e.isPaused));
}

}  // namespace

// Whoever may send control can send these: their lines are limited per
// sender (the message source), as every line a stranger can cause is.
void HandleRefreshCollaborative(char *request) {
  bool due = LogLimitedText(TAVRO_SERVER_MSGSRC(request),
                            "Tavro Collaborative - Received Refresh Collaborative message: %d\n",
                            static_cast<int>(TAVRO_SERVER_TRANSTYPE(request)));
  PauseCollaborativeSources(&gLoop.collaborative);
  sendReply([request](char **reply) {
    TAVRO_MGMT_BLD_REFRESH_COLLABREPLY(request, &gLoop.mainBlock, reply, &gLoop.spareBlock);
  }, due);
}

void HandleResumeCollaborative(char *request) {
  bool due = LogLimitedText(TAVRO_SERVER_MSGSRC(request),
                            "Tavro Collaborative - Received Resume Collaborative message: %d\n",
                            static_cast<int>(TAVRO_SERVER_TRANSTYPE(request)));
  ResumeCollaborativeForwarding();
  sendReply([request](char **reply) {
    TAVRO_MGMT_BLD_RESUME_COLLABREPLY(request, &gLoop.mainBlock, reply, &gLoop.spareBlock);
  }, due);
}

void HandleCollaborativeForwardStatus(char *request) {
  bool due = LogLimitedText(
      TAVRO_SERVER_MSGSRC(request),
      "Tavro Collaborative - Received Get Collaborative queue status message: %d\n",
      static_cast<int>(TAVRO_SERVER_TRANSTYPE(request)));
  int32_t named = -1;
  int32_t paused = GetCollaborativePauseStatus(&named);
  if (due) logForwardStatus(named, paused);
  sendReply([request, paused](char **reply) {
    TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(request, &gLoop.mainBlock, paused, reply,
                                            &gLoop.spareBlock);
  }, due);
}
