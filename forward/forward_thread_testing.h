// What tests do to the ForwardThreads and the process never does.
#ifndef FORWARD_FORWARD_THREAD_TESTING_H
#define FORWARD_FORWARD_THREAD_TESTING_H

#include <cstdint>

#include "forward/forward_thread.h"

// The two waits of a ForwardThread: the wait for its wake event (1000 ms)
// and the pause before a failed send is repeated (1000 ms). Tests shorten
// them; a value below 1 is taken as 1, so a thread never spins.
struct ForwardTiming {
  int32_t wakeWaitMs;
  int32_t retryDelayMs;
};
void SetForwardTiming(ForwardTiming timing);
ForwardTiming GetForwardTiming();

#endif
