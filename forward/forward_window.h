// The window of a ForwardThread: a backlog drained through a stream, up to
// forward_window records in flight, each removed from the queue's head when
// its acknowledgement comes. Private to forward/.
#ifndef FORWARD_FORWARD_WINDOW_H
#define FORWARD_FORWARD_WINDOW_H

#include <cstdint>

#include "forward/forwarder.h"

// A stream (a server connection of its own) outlives a drain by this much
// idle time, so a destination that gets records now and then keeps it.
constexpr int32_t kStreamLingerMs = 5000;

// How a drain through the window ended: the pass ends, the window is asked
// for again at once, or the head goes one at a time.
enum class Run { kEnd, kAgain, kOneAtATime };

// The window is used for a backlog (two records or more, or a stream still
// open from the last one) to a destination that takes streams, and never
// while a record is held for a retry.
bool WindowWanted(Forwarder &f);
// A drain through the window, from the head; the cursor is back at the
// head after it.
Run WindowedRun(Forwarder &f);
void CloseStream(Forwarder &f);
// The stream and the slots go (a stop).
void EndWindow(Forwarder &f);

#endif
