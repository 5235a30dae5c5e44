// The ForwardThread: one per store list index. It drains the index's store
// queue oldest first, sends each record's message to the destination, and
// removes it only after the send has succeeded; a failed send is repeated
// about once a second until it succeeds or the record is too old.
#ifndef FORWARD_FORWARD_THREAD_H
#define FORWARD_FORWARD_THREAD_H

#include <cstddef>
#include <cstdint>

// The thread procedure. 0 after a stop request; 1 when it could not start
// (negative index, no ForwardEntry for the index).
uint32_t ForwardThread(int32_t index);

// Stack of a ForwardThread: 15000 of them must fit in little memory.
constexpr size_t kForwardThreadStackBytes = 256 * 1024;

// The longest wait of a thread whose queue is empty: such a thread is
// woken by whatever gives it work, and this wait is only a safety net.
constexpr int32_t kIdleWaitMs = 60000;

// The pause before a failed send is repeated (setting forward_retry_ms,
// default 1000); below 1 is taken as 1. Start-up, before the threads.
void SetForwardRetryDelayMs(int32_t ms);

#endif
