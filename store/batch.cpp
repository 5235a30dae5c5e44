// The batch and its commit. A wake is a futex call and, for a thread that
// waits, a switch to it: at tens of thousands of replies a second, one per
// record was the larger part of the store's CPU, so a batch wakes each
// thread once.
#include "store/batch.h"

#include <algorithm>

#include "base/store_log.h"
#include "forward/forward_registry.h"

namespace {

// Gathers the work of a run of numbered messages so that syncs, acknowledgements and thread wakes
// are paid for once. Take tracks the number range, while appends, wakes and store list changes are
// noted as they come. Commit then saves lists, syncs queues, acknowledges, wakes and refuses, in
// that order. An at-once batch skips the noting: appends, wakes and store list saves happen inside
// each call.
void logBlock(const char *what, StatusBlock *blk) {
  LogStoreText("HV.77 Store task: %s\n", what);
  LogStoreBlock(blk);
}

void wake(int32_t index) {
  StatusBlock blk;
  WakeForwardThread(index, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
}

}  // namespace

Batch::Batch(bool atOnce) : atOnce_(atOnce) { lists_.saveAtOnce = atOnce; }

Batch Batch::OfMessages() { return Batch(false); }

Batch Batch::AtOnce() { return Batch(true); }

void Batch::Take(uint64_t number) {
  if (first_ == 0) first_ = number;
  last_ = number;
}

// Keeps the lowest number, because a refusal covers everything from it to the last: 7 then 5
// leaves 5. Zero means nothing is refused.
void Batch::RefuseFrom(uint64_t number) {
  if (number != 0 && (refuse_ == 0 || number < refuse_)) refuse_ = number;
}

void Batch::Enqueue(int32_t index, int32_t length, const char *record, StatusBlock *status) {
  if (atOnce_)
    EnqueueSFMessage(index, length, record, status);
  else
    EnqueueSFMessageInGroup(&queues_, index, length, record, status);
}

void Batch::EnqueueStored(int32_t index, uint32_t storeTime, const char *message,
                          uint32_t messageSize, StatusBlock *status) {
  EnqueueStoredRecord(atOnce_ ? nullptr : &queues_, index, storeTime, message, messageSize,
                      status);
}

void Batch::NoteWake(int32_t index) {
  if (atOnce_) return wake(index);
  if (std::find(wakes_.begin(), wakes_.end(), index) == wakes_.end()) wakes_.push_back(index);
}

void Batch::NoteStoreListChanged(StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (atOnce_) return SaveStoreListNow(status);
  // Only the first change sets the number; a failed save then refuses that message and all after
  // it.
  if (!storeListChanged_) storeListAt_ = last_;
  storeListChanged_ = true;
}

BatchFigures Batch::Commit() {
  StatusBlock blk;
  SaveChangedLists(&lists_, &blk);
  if (tavro_failed(&blk)) logBlock("a request list was not saved", &blk);
  if (storeListChanged_) {
    storeListChanged_ = false;
    SaveStoreListNow(&blk);
    if (tavro_failed(&blk)) {
      logBlock("the store list was not saved; its new destinations' replies are refused", &blk);
      RefuseFrom(storeListAt_ != 0 ? storeListAt_ : first_);
    }
  }
  // Counted before the commit, which empties the group.
  figures_.queuesSynced = static_cast<int32_t>(queues_.queues.size());
  CommitSFQueueGroup(&queues_, &blk);
  if (tavro_failed(&blk)) {
    logBlock("the store queues were not synced; the batch is refused", &blk);
    RefuseFrom(first_);
  }
  if (last_ != 0) {
    // With messages 5 to 9 and refusal from 7, 6 is acknowledged and three are refused; refusal
    // from 5 gives 4, below first_, so nothing is acknowledged.
    uint64_t acked = refuse_ != 0 ? refuse_ - 1 : last_;
    if (acked >= first_) TAVRO_SERVER_ACK_UPTO(acked, &blk);
    if (tavro_failed(&blk)) LogStoreBlock(&blk);
  }
  for (int32_t index : wakes_) wake(index);
  wakes_.clear();
  if (last_ != 0 && refuse_ != 0) {
    figures_.refused = static_cast<int32_t>(last_ - refuse_ + 1);
    TAVRO_SERVER_REFUSE_FROM(refuse_, &blk);
    if (tavro_failed(&blk)) LogStoreBlock(&blk);
  }
  first_ = last_ = refuse_ = storeListAt_ = 0;
  return figures_;
}
