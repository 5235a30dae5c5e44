// The unit of work of the store service: a batch of received messages,
// handled in order and then made durable together. It is a value made by
// its owner and passed down to whatever the messages change: a request
// notes the list it changed, a reply is appended to its queues through the
// batch's group and notes their ForwardThreads, a new destination notes
// the store list. Commit then saves each changed list once, syncs each
// store queue appended to once (under queue_sync every), acknowledges the
// batch's messages up to a refused one and refuses the rest, and wakes
// each noted thread once: an acknowledged reply or request is on disk, and
// one sync or one list save covers many.
//
// Work outside the main loop's batches (start-up, a management action,
// tests) uses a batch that commits at once: each note takes effect there
// and then (a list saved, a record synced as on its own, a thread woken),
// and it has no messages to acknowledge. Main thread only: it takes no
// lock of its own.
#ifndef STORE_BATCH_H
#define STORE_BATCH_H

#include <cstdint>
#include <vector>

#include "base/messaging.h"
#include "lists/list_saves.h"
#include "queues/sf_queue_objects.h"

struct BatchFigures {
  int32_t handled;       // messages dispatched
  int32_t refused;       // messages refused (not stored, or the commit failed)
  int32_t queuesSynced;  // store queues of the group commit
};

class Batch {
 public:
  // The main loop's batch: notes wait for Commit.
  static Batch OfMessages();
  // Work outside a batch: every note takes effect at once.
  static Batch AtOnce();

  // One owner: a copy would commit its notes twice, or not at all.
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;

  bool atOnce() const { return atOnce_; }

  // A received message joins the batch (its receive number), and has
  // been handled.
  void Take(uint64_t number);
  void CountHandled() { figures_.handled++; }
  // The message of receive number and every one behind it are refused at
  // Commit (the earliest such number wins).
  void RefuseFrom(uint64_t number);
  bool refusing() const { return refuse_ != 0; }

  ListChanges *lists() { return &lists_; }
  // Null for a batch at once: the record is appended on its own.
  SFQueueGroup *queues() { return atOnce_ ? nullptr : &queues_; }
  // Appends record to the queue of index, through the group or at once.
  void Enqueue(int32_t index, int32_t length, const char *record, StatusBlock *status);
  // Appends the stored record of message (messageSize bytes) made at
  // storeTime to the queue of index, written from message where it lies.
  void EnqueueStored(int32_t index, uint32_t storeTime, const char *message,
                     uint32_t messageSize, StatusBlock *status);
  // The ForwardThread of store list index has a new record to send.
  void NoteWake(int32_t index);
  // The store list changed (a new destination): saved at Commit, or now
  // for a batch at once (a failure then in status).
  void NoteStoreListChanged(StatusBlock *status);

  // Saves, syncs, acknowledges or refuses, wakes, as above; the batch is
  // empty after it. A failed sync or store list save leaves what the batch
  // stored in doubt: it is refused from its first message (from the first
  // that changed the store list) and comes again, a duplicate at worst. A
  // failed request list save is logged: the requests stay in memory and are
  // saved with the next change.
  BatchFigures Commit();

  const BatchFigures &figures() const { return figures_; }

 private:
  explicit Batch(bool atOnce);

  bool atOnce_;
  uint64_t first_ = 0;     // receive number of the batch's first message
  uint64_t last_ = 0;      // of its last message
  uint64_t refuse_ = 0;    // of the first message refused, 0 none
  uint64_t storeListAt_ = 0;  // of the first message that changed the store list
  bool storeListChanged_ = false;
  ListChanges lists_;
  SFQueueGroup queues_;
  std::vector<int32_t> wakes_;
  BatchFigures figures_{0, 0, 0};
};

#endif
