// The queue objects: one store queue per store list index, kept as the
// queue server's three objects and the queue's name, in one map under the
// queue lock. The summary and the state rule are in queues/queue_state.h.
#ifndef QUEUES_SF_QUEUE_OBJECTS_H
#define QUEUES_SF_QUEUE_OBJECTS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/messaging.h"
#include "platform/sfqueue/sfqueue.h"
#include "queues/queue_state.h"
#include "queues/stored_record.h"

// The largest record a queue accepts or returns, and every read's capacity:
// the queue objects' name for kMaxStoredMessageSize.
inline constexpr int32_t MAX_SF_MESSAGE_SIZE = kMaxStoredMessageSize;

struct SFQueueRecord {
  std::unique_ptr<sfq::ISFQueueAdmin> admin;
  std::unique_ptr<sfq::ISFQueueWriter> writer;
  std::unique_ptr<sfq::ISFQueueReader> reader;
  char queueName[1025];
};

// All but ComputeSFQueueState, GetFileBaseName and the lock calls take a
// status block last: emptied first, loaded with facility 13 on failure.
// Without a status block they do nothing.
void InitSFQueues(StatusBlock *status);
void CreateSFQueue(const char *storeFileName, int32_t index, int32_t size1, int32_t size2,
                   int32_t maxQueueFileSize, const char *text1, const char *text2,
                   const char *text3, StatusBlock *status);
void SaveSFQueueFile(const char *storeFileName, StatusBlock *status);
// Appends one record, synced as the queue_sync policy says for a record
// on its own: the path of work outside a unit of work (start-up, tests).
void EnqueueSFMessage(int32_t index, int32_t length, const char *record, StatusBlock *status);
// Group commit: the store queues one unit of work appended to. A record
// appended through a group skips the every policy's sync of each record
// and notes its queue; CommitSFQueueGroup syncs each noted queue once and
// empties the group. A record is durable against power loss once the
// commit returned without failure (under batched and os as their policy
// says, as without a group). The group belongs to the one thread that owns
// the unit of work (the main loop's batch): it needs no lock of its own.
struct SFQueueGroup {
  std::vector<int32_t> queues;  // appended to since the last commit, each once
};
void EnqueueSFMessageInGroup(SFQueueGroup *group, int32_t index, int32_t length,
                             const char *record, StatusBlock *status);
void CommitSFQueueGroup(SFQueueGroup *group, StatusBlock *status);
// Appends the stored record of message (messageSize bytes) made at
// storeTime, through group when there is one (else as EnqueueSFMessage):
// the record is written from the message where it lies, never joined in a
// buffer of its own first.
void EnqueueStoredRecord(SFQueueGroup *group, int32_t index, uint32_t storeTime,
                         const char *message, uint32_t messageSize, StatusBlock *status);
// buffer holds MAX_SF_MESSAGE_SIZE bytes; *length 0: the queue is empty.
void PeekSFMessage(int32_t index, int32_t *length, char *buffer, StatusBlock *status);
// The queue's read-ahead cursor (a sender that keeps several records in
// flight): copies the record after the one it gave last, the oldest first,
// and removes nothing; *length 0 when it has given every record.
// RemoveSFMessage takes the oldest off, the first the cursor gave, and the
// cursor goes on where it was; RewindSFQueue starts it at the oldest again.
// A queue server without a cursor fails them with kErrQueueNoCursor.
void ReadAheadSFMessage(int32_t index, int32_t *length, char *buffer, StatusBlock *status);
void RewindSFQueue(int32_t index, StatusBlock *status);
// How many records the queue holds (0 at once, without the queue lock,
// when a read found it empty and nothing was appended since).
void CountSFMessages(int32_t index, int32_t *count, StatusBlock *status);
void RemoveSFMessage(int32_t index, StatusBlock *status);
// Removes the count oldest records in one step (kErrQueueRemoveFailed
// unless all of them went).
void RemoveSFMessages(int32_t index, int32_t count, StatusBlock *status);
void DeleteSFQueue(int32_t index, StatusBlock *status);
// How many times DeleteSFQueue has emptied the queue of index (0 for an
// index beyond the store list). A record read before a change of it is no
// longer in the queue, and the queue's head is another record: the reader
// reads again instead of sending it, and removes nothing for it (compared
// under LockSFQueues, so that no delete comes between).
uint32_t SFQueueDeleteCount(int32_t index);
// The queue's name and summary; on a failure the fields filled before it
// stay, the rest as QueueSummary{} left them.
void GetSFQueueSummary(int32_t index, QueueSummary *summary, StatusBlock *status);
// What a queue holds now, for the monitoring figures: records and bytes
// queued, and the store time of the oldest record (0 when the queue is
// empty or its head cannot be read).
struct SFQueueBacklog {
  int64_t records;
  int64_t bytes;
  uint32_t oldestStoreTime;
};
// False when index has no queue or the queue server cannot say. Holds the
// queue lock for the few calls of one queue.
bool GetSFQueueBacklog(int32_t index, SFQueueBacklog *backlog);
// The text after the last "/" of path (all of it when it has none).
void GetFileBaseName(const char *path, char *out, size_t outSize);
void LockSFQueues();
void UnlockSFQueues();

// Holds the queue lock for a scope: several queue calls as one step (a
// check and the removal it allows), released however the scope ends.
class SFQueuesHold {
 public:
  SFQueuesHold() { LockSFQueues(); }
  ~SFQueuesHold() { UnlockSFQueues(); }
  SFQueuesHold(const SFQueuesHold &) = delete;
  SFQueuesHold &operator=(const SFQueuesHold &) = delete;
};

#endif
