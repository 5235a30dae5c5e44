// Waking a ForwardThread when its destination announces that it is on
// line (TAVRO_PRESENCE_LISTEN): a thread that holds a failed record sends
// it again at once, as if its retry pause had run out, so a returning
// client is served without waiting for the retry. A presence is a hint
// and nothing more: it only cuts that pause short, a destination is woken
// so at most once per kPresenceWakeIntervalMs, and a lost announcement
// leaves the once-a-second retry to find the client.
#ifndef FORWARD_PRESENCE_WAKE_H
#define FORWARD_PRESENCE_WAKE_H

#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/tavro/tavro.h"

// At most ten presence wakes a second for one destination: a flood of
// announcements costs a lookup each and wakes nothing more.
constexpr int64_t kPresenceWakeIntervalMs = 100;

// One destination's limit. Thread-safe.
class PresenceLimit {
 public:
  // True, and counted, when no wake was allowed in the interval before nowMs.
  bool Allow(int64_t nowMs) {
    int64_t last = last_.load(std::memory_order_relaxed);
    if (last != kNever && nowMs - last < kPresenceWakeIntervalMs && nowMs >= last) return false;
    return last_.compare_exchange_strong(last, nowMs, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_{kNever};
};

// The address of the store list entry of index, for the presence lookup;
// called whenever an entry is made or its destination replaced.
void NotePresenceAddress(int32_t index, const ServiceAddress &destination);
// The index's address is no more (its entry went).
void ForgetPresenceAddress(int32_t index);
void ForgetPresenceAddresses();

// What a presence of who does at nowMs (steady clock): the index whose
// ForwardThread was woken, or -1 when none was (no destination of that
// address, not retrying, or woken too recently).
int32_t WakeForPresence(const ServiceAddress *who, int64_t nowMs);

// Subscribes the store process to every service's presence; a failure is
// logged and leaves the retry as the only way back.
void ListenForPresence();

#endif
