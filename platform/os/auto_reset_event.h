// An auto-reset event: Set wakes one waiter (or the next one to wait), and
// the event drops back to not signalled as that waiter returns. Unnamed,
// process-local, created not signalled.
#ifndef PLATFORM_OS_AUTO_RESET_EVENT_H
#define PLATFORM_OS_AUTO_RESET_EVENT_H

#include <atomic>
#include <cstdint>

enum class WaitResult : int32_t { kSignalled = 0, kTimedOut = 1, kFailed = 2 };

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent &) = delete;
  AutoResetEvent &operator=(const AutoResetEvent &) = delete;

  // Returns 1 (the event is signalled), as the callers expect of a
  // signalling call that succeeded.
  int32_t Set();
  // Waits at most ms milliseconds (negative: 0). Consumes the signal.
  WaitResult Wait(int32_t ms);

 private:
  // One word, waited on directly (futex): 15000 idle threads each wait
  // once a second, so a wait is one system call and nothing more.
  std::atomic<uint32_t> signalled_{0};
};

#endif
