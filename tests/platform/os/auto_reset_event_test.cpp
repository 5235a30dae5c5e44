/*
 * Checks an event that keeps its signal until one wait takes it, first on one thread with waits
 * that return at once, then with two threads competing for a single Set.
 */
#include "platform/os/auto_reset_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(AutoResetEvent, ASignalWaitsForItsWaiterAndIsConsumed) {
  AutoResetEvent event;
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);
  EXPECT_EQ(event.Set(), 1);
  EXPECT_EQ(event.Set(), 1);  // two signals before a wait are one
  EXPECT_EQ(event.Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);
  EXPECT_EQ(event.Wait(-5), WaitResult::kTimedOut);
}

TEST(AutoResetEvent, OneSetReleasesOneOfTwoWaiters) {
  AutoResetEvent event;
  std::atomic<int> signalled{0}, timedOut{0};
  auto waiter = [&] {
    WaitResult r = event.Wait(2000);
    (r == WaitResult::kSignalled ? signalled : timedOut)++;
  };
  std::thread a(waiter), b(waiter);
  // The threads may not be waiting yet; the kept signal makes the counts come out the same either
  // way.
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(signalled.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
}
