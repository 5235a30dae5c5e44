// A wake is a futex call and, for a thread that waits, a switch to it: at
// tens of thousands of replies a second, one per record was the larger part
// of the store's CPU. Main thread only.
#include "store/forward_wakes.h"

#include <algorithm>
#include <vector>

#include "base/store_log.h"
#include "forward/forward_registry.h"
#include "queues/sf_queue_objects.h"

namespace {

std::vector<int32_t> gNoted;

}  // namespace

void WakeForwardThreadSoon(int32_t index, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!SFQueueGroupOpen()) {
    WakeForwardThread(index, status);
    return;
  }
  if (std::find(gNoted.begin(), gNoted.end(), index) == gNoted.end()) gNoted.push_back(index);
}

void WakeNotedForwardThreads() {
  for (int32_t index : gNoted) {
    StatusBlock blk;
    WakeForwardThread(index, &blk);
    if (tavro_failed(&blk)) LogStoreBlock(&blk);
  }
  gNoted.clear();
}
