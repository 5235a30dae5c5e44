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

using Handler = StoreOutcome (*)(char *message, Batch &batch);

// A handler that stores nothing and changes nothing the batch keeps.
template <void (*handle)(char *)>
StoreOutcome handled(char *message, Batch &) {
  // The handler is a template argument, so each instantiation is a plain function whose address
  // fits the Handler pointer of a table row.
  handle(message);
  return StoreOutcome::kNothingToStore;
}

// A request handler that notes what it changed on the batch.
template <void (*handle)(char *, Batch &)>
StoreOutcome noting(char *message, Batch &batch) {
  handle(message, batch);
  // The outcome is the same whether or not the request changed something; the caller can learn of
  // changes only through the batch.
  return StoreOutcome::kNothingToStore;
}

// A message turned away with a line.
template <void (*handle)(char *)>
StoreOutcome turnedAway(char *message, Batch &) {
  handle(message);
  return StoreOutcome::kRejected;
}

// Gives the GETHIST request and reply a row of their own, so that they are dropped quietly instead
// of being logged as unknown at the end of DispatchMessage.
void ignore(char *) {}

void logUnexpected(char *message, const char *what) {
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
  LogRejectedText(src, "Unexpected %s from node:%s service:%s\n", what, Printable(src->node).s,
                  Printable(src->service).s);
}

// These wrappers fix the text of the line, since a handler given to turnedAway takes the message
// alone.
void unexpectedPutRequest(char *m) { logUnexpected(m, "PUT request"); }
void unexpectedPutReply(char *m) { logUnexpected(m, "PUT reply"); }
void unexpectedDeclareReply(char *m) { logUnexpected(m, "DECLARE reply"); }
void unexpectedCancelReply(char *m) { logUnexpected(m, "CANCEL reply"); }

// A reply from the DLGP service is a contact with it: no connection attempt
// follows for the next seconds.
StoreOutcome replyToStore(char *reply, Batch &batch) {
  // Set before the reply is handled, so a reply that HandleReplyToStore turns down counts as a
  // contact too. The time is the one the loop holds, not a new clock reading.
  gLoop.lastDlgpContact = gLoop.now;
  return HandleReplyToStore(reply, batch);
}

// Both types together form the key, as one transaction type can occur under several message types:
// GET has one handler for requests and another for replies.
struct Row {
  uint32_t msgType;
  uint32_t transType;
  Handler handle;
};

// A pair without a row is logged and rejected by DispatchMessage, so a message type that should be
// dropped silently still needs one. Each pair should appear once, because the search stops at the
// first match.
const Row kRows[] = {
    {TAVRO_MT_REQ, TAVRO_TT_GET, noting<HandleGetRequest>},
    {TAVRO_MT_REQ, TAVRO_TT_GETHIST, handled<ignore>},
    {TAVRO_MT_REQ, TAVRO_TT_PUT, turnedAway<unexpectedPutRequest>},
    {TAVRO_MT_REQ, TAVRO_TT_DECL, noting<HandleDeclareRequest>},
    {TAVRO_MT_REQ, TAVRO_TT_CANC, noting<HandleCancelRequest>},
    {TAVRO_MT_REQ, TAVRO_TT_REFRESH_COLLABORATIVE, handled<HandleRefreshCollaborative>},
    {TAVRO_MT_REQ, TAVRO_TT_RESUME_COLLABORATIVE, handled<HandleResumeCollaborative>},
    {TAVRO_MT_REQ, TAVRO_TT_COLLAB_SOURCE_FWD_STATUS,
     handled<HandleCollaborativeForwardStatus>},
    {TAVRO_MT_REPLY, TAVRO_TT_GET, replyToStore},
    {TAVRO_MT_REPLY, TAVRO_TT_UNS, replyToStore},
    {TAVRO_MT_REPLY, TAVRO_TT_GETHIST, handled<ignore>},
    {TAVRO_MT_REPLY, TAVRO_TT_PUT, turnedAway<unexpectedPutReply>},
    {TAVRO_MT_REPLY, TAVRO_TT_DECL, turnedAway<unexpectedDeclareReply>},
    {TAVRO_MT_REPLY, TAVRO_TT_CANC, turnedAway<unexpectedCancelReply>},
    {TAVRO_MT_NOTIF, TAVRO_TT_SHUT, handled<HandleShutdown>},
    {TAVRO_MT_NOTIF, TAVRO_TT_DISCONNECT, handled<HandleDisconnect>},
    {TAVRO_MT_NOTIF, TAVRO_TT_MSG, handled<HandleStoreCommand>},
    {TAVRO_MT_NOTIF, TAVRO_TT_STOPGET, handled<HandleStopGet>},
};

}  // namespace

StoreOutcome DispatchMessage(char *message, Batch &batch) {
  if (message == nullptr) return StoreOutcome::kNothingToStore;
  uint32_t msgType = TAVRO_SERVER_MSGTYPE(message);
  uint32_t transType = TAVRO_SERVER_TRANSTYPE(message);
  // Counted before the source check and the search, so rejected and unknown messages are in the
  // figures as well. Only a null message is left out.
  CountReceived(msgType, transType);
  // Must stay ahead of the search: the handlers are reached only by messages whose source passed
  // this check.
  if (!CheckMessageSource(message)) return StoreOutcome::kRejected;
  for (const Row &row : kRows) {
    if (row.msgType == msgType && row.transType == transType) return row.handle(message, batch);
  }
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
  // Tells which half of the pair to report. A notification with transaction type GET has a known
  // message type but no row, so its transaction type is logged; a message type outside REQ..NOTIF
  // is logged itself.
  if (msgType >= TAVRO_MT_REQ && msgType <= TAVRO_MT_NOTIF)
    LogRejectedText(src, "Unknown transaction type: %d\n", static_cast<int>(transType));
  else
    LogRejectedText(src, "Unknown message type: %d\n", static_cast<int>(msgType));
  return StoreOutcome::kRejected;
}
