// The background flusher of the batched sync policy: one thread for the
// process that syncs every queue with unsynced appends every queue_sync_ms.
#ifndef SFQUEUE_FLUSHER_H
#define SFQUEUE_FLUSHER_H

#include <cstdint>
#include <memory>
#include <vector>

namespace sfq {

class QueueStore;

// The queue is synced at the next tick (started on first use).
void flusher_enqueue(std::weak_ptr<QueueStore> q);

// Syncs the queues now, as each one's sync() would: the queues of one
// filesystem with one syncfs(2) when there are kSharedSyncQueues or more of
// them, each queue on its own when that fails or when there are fewer.
// The flusher's tick and the every policy's group commit both sync so.
// SFQ_OK, or the first failure of a queue's own sync.
int32_t sync_queues(const std::vector<std::shared_ptr<QueueStore>> &queues);

}  // namespace sfq

#endif
