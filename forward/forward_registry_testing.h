// What tests and benchmarks do to the forward registry and the client
// version cache, and the running process never does.
#ifndef FORWARD_FORWARD_REGISTRY_TESTING_H
#define FORWARD_FORWARD_REGISTRY_TESTING_H

#include <cstdint>

#include "forward/client_version_cache.h"
#include "forward/forward_registry.h"

// Asks every ForwardThread to end, waits for them, and empties the
// registry; between cases. (The process's threads end with it.)
void StopForwardThreads();

// Holds (true) or frees the thread of index as a pause would, without the
// store list hearing of it.
void SetForwardingPaused(int32_t index, bool paused);

// The node version query the client cache uses (null: the library's
// TAVRO_SERVER_NodeTAVROVersion), and an empty cache.
using NodeVersionQuery = void (*)(const ServiceAddress *client, uint32_t version[4]);
void SetNodeVersionQuery(NodeVersionQuery query);
void ResetClientVersionCache();

#endif
