// Comparing service addresses: node names cut to 31 characters and at their
// first "." and compared byte for byte; service names over 32 characters.
#ifndef LISTS_SERVICE_ADDRESS_H
#define LISTS_SERVICE_ADDRESS_H

#include <string>

#include "base/messaging.h"

// 1 when node and service match, else 0. Null: 0.
int sameServiceAddress(const ServiceAddress *a, const ServiceAddress *b);

// Appends the bytes sameServiceAddress compares: two addresses give the
// same bytes exactly when they are the same service (a hash key).
void appendServiceAddressKey(std::string *key, const ServiceAddress *a);

// 1 when both names hold 1 to 31 characters and their NUL. A name that
// fills its 32 bytes has no end: the transport takes no such name, and
// comparisons over 31 characters would make it another's, so it is
// refused wherever an address comes in, never cut. Null: 0.
int addressFits(const ServiceAddress *a);

// Clears the node from its first "." on. The transport delivers a node only
// up to that dot (subjects split on dots), so the cut address names where
// the messages really go. Null: nothing.
void cutNodeAtFirstDot(ServiceAddress *a);

#endif
