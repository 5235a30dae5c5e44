// Status codes of forwarding (facility 13): the forward registry and the
// ForwardThreads. kErrThreadInitFailed is loaded nowhere now; it keeps its
// number and text so that the number never comes to mean another failure.
#ifndef FORWARD_FORWARD_CODES_H
#define FORWARD_FORWARD_CODES_H

#include <cstdint>

#include "base/base_codes.h"

#define FORWARD_CODES(X)                                                                           \
  X(kErrForwardPeekFailed, 13471, "store queue could not be read")                                 \
  X(kErrThreadInitFailed, 13623, "thread initialisation failed")                                   \
  X(kErrNoWakeEvent, 13628, "wake event could not be created")                                     \
  X(kErrForwardThreadNotStarted, 13629, "forward thread could not be started")                     \
  X(kErrNoForwardEntry, 13630, "no forward entry for the index")                                   \
  X(kErrForwardRemoveFailed, 13633, "forwarded record could not be removed")

enum : int32_t { FORWARD_CODES(STATUS_CODE_ENUM) };

// Gives the messaging library the texts of these codes; once is enough,
// again changes nothing.
void RegisterForwardCodeTexts();

#endif
