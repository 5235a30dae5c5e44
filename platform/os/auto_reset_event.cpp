#include "platform/os/auto_reset_event.h"

#include <chrono>
#include <system_error>

int32_t AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
  return 1;
}

WaitResult AutoResetEvent::Wait(int32_t ms) {
  if (ms < 0) ms = 0;
  // The deadline is on the steady clock: a test that moves the library's
  // clock, or an operator who sets the wall clock, never stretches a wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  try {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!cv_.wait_until(hold, deadline, [this] { return signalled_; }))
      return WaitResult::kTimedOut;
    signalled_ = false;
    return WaitResult::kSignalled;
  } catch (const std::system_error &) {
    return WaitResult::kFailed;
  }
}
