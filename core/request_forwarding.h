// Passing recorded requests on to the DLGP service, addressed so that its
// replies come to the store service. Nothing else tells the gateway what
// to poll. A failed pass-on is logged; the recorded request stays.
#ifndef CORE_REQUEST_FORWARDING_H
#define CORE_REQUEST_FORWARDING_H

#include <cstdint>

#include "base/messaging.h"

// A GET request: the scan list entry's re-addressed request copy.
void PassGetRequestOn(char *request, int32_t listId);
// A declaration with frequency zero or more: a copy whose declared address
// (right after the tagCount deadbands) is the store address.
void PassDeclarationOn(char *request, int32_t listId, const TavroDeadband *deadbands,
                       int32_t tagCount);
// A declaration with a negative frequency: the GET request built for it,
// the scan list entry's request copy.
void PassPolledDeclarationOn(char *request, int32_t listId);
// A cancel as it came, replies to the store service.
void PassCancelOn(char *request, int32_t listId);

#endif
