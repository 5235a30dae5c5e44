// The dispatch table: the handler of every message type and transaction
// type that the store service receives.
#ifndef CORE_DISPATCH_H
#define CORE_DISPATCH_H

#include "store/batch.h"
#include "store/store_outcome.h"

// Hands a received message to its handler, with the batch it is part of,
// and returns what became of it: a reply's storing outcome; nothing to
// store for a request or notification that was handled; rejected for one
// turned away. A message with no row is logged with its number and
// dropped.
StoreOutcome DispatchMessage(char *message, Batch &batch);

#endif
