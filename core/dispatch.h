// The dispatch table: the handler of every message type and transaction
// type that the store service receives.
#ifndef CORE_DISPATCH_H
#define CORE_DISPATCH_H

// Hands a received message to its handler; a message with no row is logged
// with its number and dropped.
void DispatchMessage(char *message);

#endif
