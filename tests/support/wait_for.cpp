/*
 * Tests the condition before it looks at the clock, so even a limit of zero gives it one try; the
 * steady clock keeps changes of the system time out of the limit.
 */
#include "tests/support/wait_for.h"

#include <thread>

::testing::AssertionResult WaitFor(const std::function<bool()> &condition,
                                   std::chrono::milliseconds limit,
                                   std::chrono::milliseconds poll) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until)
      return ::testing::AssertionFailure()
             << "the condition did not hold within " << limit.count() << " ms";
    std::this_thread::sleep_for(poll);
  }
  return ::testing::AssertionSuccess();
}
