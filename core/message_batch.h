// A batch of received messages: the one in hand and what waits behind it,
// handled in order as one unit of work (store/batch.h) and then made
// durable together. Every stored reply is appended, every changed list
// noted; at the end of the batch each changed list is saved once, each
// store queue appended to is synced once (under queue_sync every), and
// only then are the batch's messages acknowledged (the library's deferred
// acknowledgement): an acknowledged reply or request is on disk, and one
// sync or one list save covers many. A reply left unstored (a fault of
// the store: disk, queue server) ends the batch and is refused, so its
// sender sends it again; a reply one destination drops does not end it
// (docs/queues.md).
#ifndef CORE_MESSAGE_BATCH_H
#define CORE_MESSAGE_BATCH_H

#include <cstdint>

#include "store/batch.h"

// Messages and milliseconds a batch takes in at most (settings
// store_batch_messages and store_batch_ms): its senders wait for their
// acknowledgements until its end.
constexpr int64_t kBatchMessages = 1024;
constexpr int64_t kBatchMs = 20;

// Handles message (just received) and, without waiting, what the library
// holds behind it; then saves, syncs and acknowledges as above. Needs the
// deferred acknowledgement on (TAVRO_SERVER_DEFER_ACK), as start-up sets it.
BatchFigures HandleMessageBatch(char *message);

#endif
