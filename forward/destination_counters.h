// What happened to the records of each destination since start-up, for
// the monitoring endpoint: one set of relaxed atomics per store list slot,
// bumped by storing and by the slot's ForwardThread, read without a lock
// (a view across counters may be torn by a record). A slot that gets a new
// destination starts again from zero.
#ifndef FORWARD_DESTINATION_COUNTERS_H
#define FORWARD_DESTINATION_COUNTERS_H

#include <atomic>
#include <cstdint>

struct DestinationCounters {
  std::atomic<uint64_t> stored;        // records queued
  std::atomic<uint64_t> forwarded;     // records sent and acknowledged
  std::atomic<uint64_t> droppedByAge;  // records older than the limit, dropped unsent
  std::atomic<uint64_t> refused;       // replies left unstored for it, refused to be sent again
  std::atomic<uint64_t> dropped;       // replies dropped for it alone (queue at its limit, too large)
  std::atomic<uint64_t> sendFailures;  // failed sends (each retry counts)
};

enum class DestinationEvent { kStored, kForwarded, kDroppedByAge, kRefused, kDropped, kSendFailed };

// The counters of slot index; null beyond the store list's slots.
DestinationCounters *DestinationCountersOf(int32_t index);
// Counts one event for slot index (nothing beyond the slots).
void CountDestination(int32_t index, DestinationEvent event);
// Zero for slot index: a new destination took it.
void ResetDestinationCounters(int32_t index);

#endif
