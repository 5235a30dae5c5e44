// The INFINITE hold and the signals that end it, in a forked child each
// (the handlers would otherwise stay in the test program): a SIGUSR1 that
// comes before the hold, or before the handler while the signal is
// blocked, still ends the hold; a stop signal ends it too.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "core/main_loop.h"
#include "core/signals.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_for.h"

namespace {

void blockSignal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TEST(Signals, HoldEndsWhateverTheSignalCameBefore) {
  struct Case {
    const char *name;
    std::function<int()> body;  // the child's exit status: what ended the hold
  } cases[] = {
      {"SIGUSR1 before the hold began",
       [] {
         InstallSignalHandlers();
         std::raise(SIGUSR1);
         HoldUntilReleased();
         return gStopSignal == 0 ? 0 : 1;
       }},
      {"SIGUSR1 before the handler, while blocked",
       [] {
         blockSignal(SIGUSR1);
         std::raise(SIGUSR1);  // pending: the default action would end the child
         InstallSignalHandlers();
         HoldUntilReleased();
         return gStopSignal == 0 ? 0 : 1;
       }},
      {"SIGTERM before the hold began",
       [] {
         InstallSignalHandlers();
         std::raise(SIGTERM);
         HoldUntilReleased();
         return gStopSignal == SIGTERM ? 0 : 1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    ASSERT_TRUE(child.Fork(c.body));
    EXPECT_EQ(child.WaitExit(std::chrono::seconds(10)), 0);
  }
}

// A SIGUSR1 that comes while the hold waits ends it.
TEST(Signals, HoldEndsOnASigusr1DuringIt) {
  ChildProcess child;
  ASSERT_TRUE(child.Fork([] {
    InstallSignalHandlers();
    HoldUntilReleased();
    return gStopSignal == 0 ? 0 : 1;
  }));
  ASSERT_TRUE(WaitFor([&] { return child.Catches(SIGUSR1); }));
  // Still held: the child has not ended by itself.
  EXPECT_EQ(child.WaitExit(std::chrono::milliseconds(200)), -1);
  child.Signal(SIGUSR1);
  EXPECT_EQ(child.WaitExit(std::chrono::seconds(10)), 0);
}

}  // namespace
