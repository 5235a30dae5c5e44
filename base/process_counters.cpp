#include "base/process_counters.h"

#include "base/messaging.h"

ProcessCounters gProcessCounters;

ReceivedKind ReceivedKindOf(uint32_t msgType, uint32_t transType) {
  if (msgType == TAVRO_MT_REQ) {
    switch (transType) {
      case TAVRO_TT_GET: return ReceivedKind::kGetRequest;
      case TAVRO_TT_DECL: return ReceivedKind::kDeclareRequest;
      case TAVRO_TT_CANC: return ReceivedKind::kCancelRequest;
      case TAVRO_TT_REFRESH_COLLABORATIVE:
      case TAVRO_TT_RESUME_COLLABORATIVE:
      case TAVRO_TT_COLLAB_SOURCE_FWD_STATUS: return ReceivedKind::kManagementRequest;
      default: return ReceivedKind::kOther;
    }
  }
  // A reply counts under its own kind only for these two transaction types; a notification counts
  // whatever its transaction type.
  if (msgType == TAVRO_MT_REPLY && transType == TAVRO_TT_GET) return ReceivedKind::kGetReply;
  if (msgType == TAVRO_MT_REPLY && transType == TAVRO_TT_UNS) return ReceivedKind::kUnsReply;
  if (msgType == TAVRO_MT_NOTIF) return ReceivedKind::kNotification;
  return ReceivedKind::kOther;
}

const char *ReceivedKindName(ReceivedKind kind) {
  switch (kind) {
    case ReceivedKind::kGetRequest: return "get_request";
    case ReceivedKind::kDeclareRequest: return "declare_request";
    case ReceivedKind::kCancelRequest: return "cancel_request";
    case ReceivedKind::kManagementRequest: return "management_request";
    case ReceivedKind::kGetReply: return "get_reply";
    case ReceivedKind::kUnsReply: return "uns_reply";
    case ReceivedKind::kNotification: return "notification";
    case ReceivedKind::kOther:
    // kCount is the array's size, not a kind, and shares the fallback label.
    case ReceivedKind::kCount: break;
  }
  return "other";
}

void ResetProcessCounters() {
  for (auto &c : gProcessCounters.received) c.store(0, std::memory_order_relaxed);
  gProcessCounters.rejected.store(0, std::memory_order_relaxed);
  gProcessCounters.listSaves.store(0, std::memory_order_relaxed);
  gProcessCounters.droppedNoEntry.store(0, std::memory_order_relaxed);
}
