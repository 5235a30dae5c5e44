// The dispatch table, by message type and transaction type.
#include "core/dispatch.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/main_loop.h"
#include "core/management_handlers.h"
#include "core/notification_handlers.h"
#include "core/reply_handler.h"
#include "core/request_handlers.h"
#include "base/log_throttle.h"
#include "base/printable_name.h"
#include "base/process_counters.h"
#include "base/store_log.h"
#include "store/header_check.h"

namespace {

// For pairs that are expected but need no action. Without a row they would be logged as an unknown
// transaction type.
void ignore(char *) {}

void logUnexpected(char *message, const char *what) {
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
  LogRejectedText(src, "Unexpected %s from node:%s service:%s\n", what, Printable(src->node).s,
                  Printable(src->service).s);
}

// The table's handlers take just the message, so these small wrappers supply the text for each
// unexpected kind.
void unexpectedPutRequest(char *m) { logUnexpected(m, "PUT request"); }
void unexpectedPutReply(char *m) { logUnexpected(m, "PUT reply"); }
void unexpectedDeclareReply(char *m) { logUnexpected(m, "DECLARE reply"); }
void unexpectedCancelReply(char *m) { logUnexpected(m, "CANCEL reply"); }

// A reply from the DLGP service is a contact with it: no connection attempt
// follows for the next seconds.
void replyToStore(char *reply) {
  // Uses the time held by the main loop rather than reading a clock, and is set before the handler
  // runs, whatever the handler makes of the reply.
  gLoop.lastDlgpContact = gLoop.now;
  HandleReplyToStore(reply);
}

// The key is the pair of both types: a GET request and a GET reply have separate rows and
// different handlers.
struct Row {
  uint32_t msgType;
  uint32_t transType;
  void (*handle)(char *message);
};

// Each pair appears once, so the order of the rows does not affect which handler runs. A new kind
// of message needs a row here, or it is logged as unknown and dropped.
const Row kRows[] = {
    {TAVRO_MT_REQ, TAVRO_TT_GET, HandleGetRequest},
    {TAVRO_MT_REQ, TAVRO_TT_GETHIST, ignore},
    {TAVRO_MT_REQ, TAVRO_TT_PUT, unexpectedPutRequest},
    {TAVRO_MT_REQ, TAVRO_TT_DECL, HandleDeclareRequest},
    {TAVRO_MT_REQ, TAVRO_TT_CANC, HandleCancelRequest},
    {TAVRO_MT_REQ, TAVRO_TT_REFRESH_COLLABORATIVE, HandleRefreshCollaborative},
    {TAVRO_MT_REQ, TAVRO_TT_RESUME_COLLABORATIVE, HandleResumeCollaborative},
    {TAVRO_MT_REQ, TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, HandleCollaborativeForwardStatus},
    {TAVRO_MT_REPLY, TAVRO_TT_GET, replyToStore},
    {TAVRO_MT_REPLY, TAVRO_TT_UNS, replyToStore},
    {TAVRO_MT_REPLY, TAVRO_TT_GETHIST, ignore},
    {TAVRO_MT_REPLY, TAVRO_TT_PUT, unexpectedPutReply},
    {TAVRO_MT_REPLY, TAVRO_TT_DECL, unexpectedDeclareReply},
    {TAVRO_MT_REPLY, TAVRO_TT_CANC, unexpectedCancelReply},
    {TAVRO_MT_NOTIF, TAVRO_TT_SHUT, HandleShutdown},
    {TAVRO_MT_NOTIF, TAVRO_TT_DISCONNECT, HandleDisconnect},
    {TAVRO_MT_NOTIF, TAVRO_TT_MSG, HandleStoreCommand},
    {TAVRO_MT_NOTIF, TAVRO_TT_STOPGET, HandleStopGet},
};

}  // namespace

void DispatchMessage(char *message) {
  if (message == nullptr) return;
  uint32_t msgType = TAVRO_SERVER_MSGTYPE(message);
  uint32_t transType = TAVRO_SERVER_TRANSTYPE(message);
  // Counted before the source check, so messages refused by that check and messages without a row
  // are in the counters too.
  CountReceived(msgType, transType);
  // Everything below, the handlers included, runs only for messages that pass this check.
  if (!CheckMessageSource(message)) return;
  for (const Row &row : kRows) {
    if (row.msgType == msgType && row.transType == transType) {
      row.handle(message);
      return;
    }
  }
  // Reached when no row matched. If the message type lies within the known range, the transaction
  // type is the part reported; otherwise the message type is.
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
  if (msgType >= TAVRO_MT_REQ && msgType <= TAVRO_MT_NOTIF)
    LogRejectedText(src, "Unknown transaction type: %d\n", static_cast<int>(transType));
  else
    LogRejectedText(src, "Unknown message type: %d\n", static_cast<int>(msgType));
}
