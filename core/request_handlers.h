// Handlers of the data requests that clients send to the store service:
// GET, DECL and CANC. Each records the request in its list, saves the list
// and passes the request on to the DLGP service. A request that does not
// parse, carries too many tags or has no usable reply destination or
// declared address is logged and changes nothing; one without tags is
// handled as any other.
#ifndef CORE_REQUEST_HANDLERS_H
#define CORE_REQUEST_HANDLERS_H

#include <cstdint>

#include "store/batch.h"

// The most tags one request may carry.
constexpr int32_t kMaxRequestTags = 65535;

// Each notes the list it changed on batch, saved at the batch's end.
void HandleGetRequest(char *request, Batch &batch);
void HandleDeclareRequest(char *request, Batch &batch);
void HandleCancelRequest(char *request, Batch &batch);

#endif
