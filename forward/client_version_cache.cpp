// The client version cache: whether a client's node runs a messaging
// library recent enough to be given the forward address as the source of
// re-sent messages. One version query per node while the table has room.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "base/printable_name.h"
#include "base/log_throttle.h"
#include "base/store_log.h"
#include "forward/client_version_cache.h"
#include "forward/forward_registry_testing.h"
#include "platform/tavro/mutex.h"

namespace {

constexpr int32_t kCacheSlots = 200;
constexpr int32_t kCacheFullPeriodMs = 3600000;

struct CacheSlot {
  uint32_t version[4];
  int32_t supported;
  ServiceAddress client;  // empty node name: free slot
};

// Zero-initialised before first use, as static storage is.
tavro::Mutex gCacheLock;
CacheSlot gCache[kCacheSlots] GUARDED_BY(gCacheLock);
std::atomic<NodeVersionQuery> gVersionQuery{nullptr};

void queryVersion(const ServiceAddress *client, uint32_t version[4]) {
  version[0] = version[1] = version[2] = version[3] = 0;
  NodeVersionQuery query = gVersionQuery;
  if (query != nullptr)
    query(client, version);
  else
    TAVRO_SERVER_NodeTAVROVersion(client, version);
}

int32_t supports(const uint32_t v[4]) {
  return VersionSupportsForwardSource(v[0], v[1], v[2], v[3]);
}

bool sameNode(const ServiceAddress *a, const ServiceAddress *b) {
  return strncasecmp(a->node, b->node, sizeof a->node) == 0;
}

// The line for a client that finds the table full: at once, then at most
// once an hour. Called under the cache lock, which also guards slot 19.
void logCacheFull(const ServiceAddress *client) REQUIRES(gCacheLock) {
  if (!ThrottledLogDue(&gLogThrottle, kThrottleClientCache, kCacheFullPeriodMs)) return;
  LogStoreText("Information, max # of TAVRO clients supported [%d] has been reached. "
               "Client [%s,%s] could not be cached. Please contact Quarvex support.",
               kCacheSlots, Printable(client->node).s, Printable(client->service).s);
}

}  // namespace

int32_t VersionSupportsForwardSource(uint32_t major, uint32_t minor, uint32_t third,
                                     uint32_t fourth) {
  if (major >= 17) return 1;
  if (major == 16 && minor >= 1) return 1;
  if (major == 16 && minor == 0 && third >= 1) return 1;
  if (major == 16 && minor == 0 && third == 0 && fourth >= 416) return 1;
  if (major == 15 && minor == 1 && third == 3 && fourth >= 11) return 1;
  return 0;
}

int32_t ClientSupportsForwardSource(const ServiceAddress *client) {
  if (client == nullptr) return 0;
  {
    // Search and fill as one step, so two threads never fill one slot. The
    // query of a new node runs under the lock for the same reason.
    tavro::MutexLock hold(&gCacheLock);
    for (CacheSlot &slot : gCache) {
      if (slot.client.node[0] == '\0') {
        queryVersion(client, slot.version);
        memcpy(&slot.client, client, sizeof slot.client);
        slot.supported = supports(slot.version);
        return slot.supported;
      }
      if (sameNode(&slot.client, client)) return slot.supported;
    }
    logCacheFull(client);
  }
  uint32_t version[4];
  queryVersion(client, version);
  return supports(version);
}

void SetNodeVersionQuery(NodeVersionQuery query) {
  gVersionQuery = query;
}

void ResetClientVersionCache() {
  tavro::MutexLock hold(&gCacheLock);
  memset(gCache, 0, sizeof gCache);
  gLogThrottle.slots[kThrottleClientCache].logNext = 1;
  gLogThrottle.slots[kThrottleClientCache].lastLogged = 0;
}
