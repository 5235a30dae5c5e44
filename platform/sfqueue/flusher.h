// The background flusher of the batched sync policy: one thread for the
// process that syncs every queue with unsynced appends every queue_sync_ms.
#ifndef SFQUEUE_FLUSHER_H
#define SFQUEUE_FLUSHER_H

#include <memory>

namespace sfq {

class QueueStore;

// The queue is synced at the next tick (started on first use).
void flusher_enqueue(std::weak_ptr<QueueStore> q);

}  // namespace sfq

#endif
