// Wakes of the ForwardThreads after a record was queued, coalesced over a
// batch: while a group of appends is open (OpenSFQueueGroup) each
// destination's thread is noted and woken once when the batch is done,
// not once per record; with no group open it is woken at once.
#ifndef STORE_FORWARD_WAKES_H
#define STORE_FORWARD_WAKES_H

#include <cstdint>

#include "base/messaging.h"

// The thread of store list index has a new record to send.
void WakeForwardThreadSoon(int32_t index, StatusBlock *status);
// Wakes every thread noted since the last call, each once.
void WakeNotedForwardThreads();

#endif
