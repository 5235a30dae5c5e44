// Signal handlers and the INFINITE hold.
#include "core/signals.h"

#include <pthread.h>

#include <csignal>
#include <cstring>

#include "core/main_loop.h"

namespace {

// Set by the first SIGUSR1 and never cleared: the hold is released by a
// signal that came before it as much as by one that comes during it.
volatile std::sig_atomic_t gReleased = 0;
// Set by SIGHUP, taken by the main loop: reopening takes the log's lock,
// which a handler must not.
volatile std::sig_atomic_t gReopenLog = 0;

void onStopSignal(int sig) { gStopSignal = sig; }
void onRelease(int) { gReleased = 1; }
void onHangup(int) { gReopenLog = 1; }

void handledSignals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGUSR1);
  sigaddset(set, SIGHUP);
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onRelease;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onHangup;
  sigaction(SIGHUP, &sa, nullptr);
  sigset_t handled;
  handledSignals(&handled);
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

void HoldUntilReleased() {
  // The signals are blocked while the flags are read and sigsuspend
  // unblocks them as it starts to wait, so one that comes between the test
  // and the wait ends the wait instead of passing unseen.
  sigset_t handled, before;
  handledSignals(&handled);
  pthread_sigmask(SIG_BLOCK, &handled, &before);
  sigset_t waiting = before;
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGUSR1);
  while (gReleased == 0 && gStopSignal == 0) sigsuspend(&waiting);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool TakeLogReopenRequest() {
  if (gReopenLog == 0) return false;
  gReopenLog = 0;
  return true;
}
