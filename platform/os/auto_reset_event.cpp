#include "platform/os/auto_reset_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

int32_t AutoResetEvent::Set() {
  if (signalled_.exchange(1) == 0) futex(&signalled_, FUTEX_WAKE_PRIVATE, 1, nullptr);
  return 1;
}

WaitResult AutoResetEvent::Wait(int32_t ms) {
  if (ms < 0) ms = 0;
  // The deadline is on the steady clock: a test that moves the library's
  // clock, or an operator who sets the wall clock, never stretches a wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (signalled_.exchange(0) == 1) return WaitResult::kSignalled;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return WaitResult::kTimedOut;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Sleeps only while the word is 0; a Set in between makes it return.
    if (futex(&signalled_, FUTEX_WAIT_PRIVATE, 0, &timeout) != 0 && errno != EAGAIN &&
        errno != EINTR && errno != ETIMEDOUT)
      return WaitResult::kFailed;
  }
}
