// Comparing service addresses: node names cut to 31 characters and at their
// first "." and compared byte for byte; service names over 32 characters.
#ifndef LISTS_SERVICE_ADDRESS_H
#define LISTS_SERVICE_ADDRESS_H

#include "base/messaging.h"

// 1 when node and service match, else 0. Null: 0.
int sameServiceAddress(const ServiceAddress *a, const ServiceAddress *b);

// Clears the node from its first "." on. The transport delivers a node only
// up to that dot (subjects split on dots), so the cut address names where
// the messages really go. Null: nothing.
void cutNodeAtFirstDot(ServiceAddress *a);

#endif
