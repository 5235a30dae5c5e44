#include "forward/destination_counters.h"

#include "base/list_slots.h"

namespace {

DestinationCounters gCounters[kListSlots];

std::atomic<uint64_t> *counterOf(DestinationCounters *c, DestinationEvent event) {
  switch (event) {
    case DestinationEvent::kStored: return &c->stored;
    case DestinationEvent::kForwarded: return &c->forwarded;
    case DestinationEvent::kDroppedByAge: return &c->droppedByAge;
    case DestinationEvent::kRefused: return &c->refused;
    case DestinationEvent::kDropped: return &c->dropped;
    case DestinationEvent::kSendFailed: break;
  }
  return &c->sendFailures;
}

}  // namespace

DestinationCounters *DestinationCountersOf(int32_t index) {
  return index >= 0 && index < kListSlots ? &gCounters[index] : nullptr;
}

void CountDestination(int32_t index, DestinationEvent event) {
  DestinationCounters *c = DestinationCountersOf(index);
  if (c != nullptr) counterOf(c, event)->fetch_add(1, std::memory_order_relaxed);
}

void ResetDestinationCounters(int32_t index) {
  DestinationCounters *c = DestinationCountersOf(index);
  if (c == nullptr) return;
  for (std::atomic<uint64_t> *a :
       {&c->stored, &c->forwarded, &c->droppedByAge, &c->refused, &c->dropped, &c->sendFailures})
    a->store(0, std::memory_order_relaxed);
}
