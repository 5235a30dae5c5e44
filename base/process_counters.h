// What the process has received and done since it started, for the
// monitoring endpoint: relaxed atomics that any thread bumps and a reader
// takes one by one (a view across counters may be torn by a message).
#ifndef BASE_PROCESS_COUNTERS_H
#define BASE_PROCESS_COUNTERS_H

#include <atomic>
#include <cstdint>

// The kinds of received message the counters tell apart.
enum class ReceivedKind : int32_t {
  kGetRequest,
  kDeclareRequest,
  kCancelRequest,
  kManagementRequest,  // collaborative refresh, resume, forward status
  kGetReply,
  kUnsReply,
  kNotification,
  kOther,  // any other type: ignored or unknown
  kCount
};

struct ProcessCounters {
  std::atomic<uint64_t> received[static_cast<int32_t>(ReceivedKind::kCount)];
  // Messages not taken: every one turned away with a line under the
  // per-sender limit (LogRejectedText), and replies the storing path
  // refused before queueing (header, list id, no request).
  std::atomic<uint64_t> rejected;
  std::atomic<uint64_t> listSaves;  // list files written
  // Replies dropped for a destination that could get no store list entry
  // (its name cannot make a store file name, every slot in use): there is
  // no destination's counter to count them in.
  std::atomic<uint64_t> droppedNoEntry;
};

extern ProcessCounters gProcessCounters;

ReceivedKind ReceivedKindOf(uint32_t msgType, uint32_t transType);
// "get_request", "uns_reply", ... (the metric's label value).
const char *ReceivedKindName(ReceivedKind kind);

inline void CountReceived(uint32_t msgType, uint32_t transType) {
  gProcessCounters.received[static_cast<int32_t>(ReceivedKindOf(msgType, transType))].fetch_add(
      1, std::memory_order_relaxed);
}
inline void CountRejected() { gProcessCounters.rejected.fetch_add(1, std::memory_order_relaxed); }
inline void CountListSave() { gProcessCounters.listSaves.fetch_add(1, std::memory_order_relaxed); }
inline void CountDroppedNoEntry() {
  gProcessCounters.droppedNoEntry.fetch_add(1, std::memory_order_relaxed);
}

// Back to zero (tests).
void ResetProcessCounters();

#endif
