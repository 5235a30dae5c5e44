// What tests do to the ForwardThreads and the process never does.
#ifndef FORWARD_FORWARD_THREAD_TESTING_H
#define FORWARD_FORWARD_THREAD_TESTING_H

#include <cstdint>

#include "forward/forward_thread.h"

// The waits of a ForwardThread: the wait for its wake event (1000 ms),
// the pause before a failed send is repeated (1000 ms) and the wait of an
// idle thread (kIdleWaitMs). Tests change them; a value below 1 is taken
// as 1, so a thread never spins.
struct ForwardTiming {
  int32_t wakeWaitMs;
  int32_t retryDelayMs;
  int32_t idleWaitMs = kIdleWaitMs;
};
void SetForwardTiming(ForwardTiming timing);
ForwardTiming GetForwardTiming();

// How many times ForwardThreads have come back from their wait, all
// threads together, since the process started.
uint64_t ForwardThreadWakeUps();

// How many records ForwardThreads have sent through their window (on a
// stream, without waiting), all threads together.
uint64_t ForwardRecordsSentAhead();
// How many ForwardThreads hold a stream now. A thread closes its stream
// when it has been idle for its idle wait or 5 s, whichever is shorter.
int64_t ForwardStreamsOpen();

// Called on an idle thread after it found its queue empty and just before
// its idle wait (null: nothing), so a test can wake it in between.
using BeforeIdleWaitHook = void (*)(int32_t index);
void SetBeforeIdleWaitHook(BeforeIdleWaitHook hook);

#endif
