// Whether a client's node runs a messaging library recent enough to be
// given the forward address as the source of re-sent messages: one
// version query per node while the cache of 200 nodes has room.
#ifndef FORWARD_CLIENT_VERSION_CACHE_H
#define FORWARD_CLIENT_VERSION_CACHE_H

#include <cstdint>

#include "platform/tavro/tavro.h"

// 1 when the client may be given the forward address, else 0.
int32_t ClientSupportsForwardSource(const ServiceAddress *client);
int32_t VersionSupportsForwardSource(uint32_t major, uint32_t minor, uint32_t third,
                                     uint32_t fourth);

#endif
