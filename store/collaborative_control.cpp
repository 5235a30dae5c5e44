// Collaborative pause, resume and forward status over the store list.
// The table is the main thread's alone; the pauses the ForwardThreads have
// reached are marked in it and saved (keepReachedPauses) before each
// operation reads the pause fields.
#include "store/collaborative_control.h"
#include "store/collaborative_control_testing.h"

#include <cstring>
#include <set>
#include <string>

#include "base/printable_name.h"
#include "base/process.h"
#include "base/store_log.h"
#include "store/collaborative_config.h"
#include "forward/forward_registry.h"
#include "lists/list_index.h"
#include "lists/list_tables.h"
#include "queues/sf_queue_objects.h"
#include "store/batch.h"
#include "store/reply_buffer.h"

namespace {

PauseRecordBuilder gBuildPauseRecord = nullptr;

std::string nodeOf(const StoreListEntry &e) {
  return std::string(e.msgDest.node, strnlen(e.msgDest.node, TAVRO_NAME_LEN));
}

// The destination's queue loses its contents; an entry without a
// preallocated size also leaves the list. True when the entry changed.
bool removeDeparted(int32_t index, StoreListEntry *e) {
  LogStoreText("Tavro Collaborative - HV.77 Store task notified to remove Store file\n"
               "  List Entry   = %d\n  Store File   = %s\n",
               static_cast<int>(index), e->FileName);
  // A failure leaves the queue as it was; the entry is cleared all the same.
  StatusBlock ignored;
  DeleteSFQueue(index, &ignored);
  if (e->maxSize != 0) {
    LogStoreText("Tavro Collaborative - Ignoring physical delete of preallocated store file.\n");
    return false;
  }
  e->existsInDisk = 0;
  e->existsInList = 0;
  std::memset(&e->msgDest, 0, sizeof e->msgDest);
  noteStoreListSlot(&gStoreList, index);
  ReleaseRemovedEntry(index);
  LogStoreText("Tavro Collaborative - Deleting store file.\n");
  return true;
}

// Queues a pause record behind everything stored for the destination and
// wakes its thread. True when `pauseRequested` was set.
bool queuePauseRecord(int32_t index, StoreListEntry *e) {
  StatusBlock status;
  TAVRO_SERVER_INITBLK(&status);
  char *record = nullptr;
  PauseRecordBuilder build =
      gBuildPauseRecord != nullptr ? gBuildPauseRecord : TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE;
  build(&gProcess.storeAddress, &gProcess.storeAddress, &record, &status);
  if (tavro_failed(&status) || record == nullptr) {
    LogStoreBlock(&status);
    if (record != nullptr) TAVRO_SERVER_FREEMSG(record);
    return false;
  }
  e->pauseRequested = 1;
  BufferSFMessage(index, record);
  // The management request's own batch is not passed down here: a pause
  // record is rare, so it is synced on its own (under queue_sync every).
  Batch now = Batch::AtOnce();
  FlushSFMessages(index, now, &status);
  // The pause stays requested: the forward status then keeps saying that
  // it has not taken effect.
  if (tavro_failed(&status)) LogStoreBlock(&status);
  LogStoreText("Tavro Collaborative - Posted TAVRO_TT_COLLAB_PAUSE_SOURCE message for "
               "Node: %s, Service: %s\n",
               Printable(e->msgDest.node).s, Printable(e->msgDest.service).s);
  WakeForwardThread(index, &status);
  TAVRO_SERVER_FREEMSG(record);
  return true;
}

// One index of a refresh; true when the entry changed.
bool refreshEntry(int32_t index, const std::set<std::string> &departed,
                  const std::set<std::string> &partnersToPause) {
  StoreListEntry *e = &gStoreList.entries[index];
  if (e->existsInList != 1) return false;
  bool changed = false;
  if (departed.count(nodeOf(*e)) != 0) changed = removeDeparted(index, e);
  // A cleared entry has no node name left to match.
  std::string node = nodeOf(*e);
  if (!node.empty() && partnersToPause.count(node) != 0 && e->isPaused == 0)
    changed = queuePauseRecord(index, e) || changed;
  return changed;
}

void keepReachedPauses() {
  StatusBlock status;
  SaveReachedPauses(&status);
  if (tavro_failed(&status)) LogStoreBlock(&status);
}

void saveStoreListOrLog() {
  StatusBlock status;
  SaveStoreListNow(&status);
  if (tavro_failed(&status)) LogStoreBlock(&status);
}

}  // namespace

void SetPauseRecordBuilder(PauseRecordBuilder build) { gBuildPauseRecord = build; }

int32_t StoreListScanCount() { return CountedBound(gStoreList.count); }

void PauseCollaborativeSources(CollaborativeConfig *config) {
  if (config == nullptr) return;
  std::set<std::string> departed, partnersToPause;
  config->Refresh(&departed, &partnersToPause);
  keepReachedPauses();
  int32_t n = StoreListScanCount();
  bool changed = false;
  for (int32_t i = 0; i < n; i++) changed = refreshEntry(i, departed, partnersToPause) || changed;
  // Once for the whole refresh: the file ends the same as with a save per
  // entry, without rewriting it for every entry of a long list.
  if (changed) saveStoreListOrLog();
}

void ResumeCollaborativeForwarding() {
  keepReachedPauses();
  int32_t n = StoreListScanCount();
  if (n == 0) return;
  for (int32_t i = 0; i < n; i++) {
    StoreListEntry *e = &gStoreList.entries[i];
    bool paused = e->existsInList == 1 && (e->pauseRequested == 1 || e->isPaused == 1);
    if (!paused) continue;
    e->isPaused = 0;
    e->pauseRequested = 0;
    ClearForwardPause(i);
    LogStoreText("Tavro Collaborative - Resuming forward operations for Node: %s, "
                 "Service: %s\n",
                 Printable(e->msgDest.node).s, Printable(e->msgDest.service).s);
    StatusBlock status;
    WakeForwardThread(i, &status);
  }
  saveStoreListOrLog();
}

int32_t GetCollaborativePauseStatus(int32_t *named) {
  if (named != nullptr) *named = -1;
  int32_t result = 0;
  keepReachedPauses();
  int32_t n = StoreListScanCount();
  for (int32_t i = 0; i < n; i++) {
    const StoreListEntry *e = &gStoreList.entries[i];
    if (e->existsInList == 1 && e->pauseRequested == 1) {
      LogStoreText("Tavro Collaborative - IsPaused status of forward queue for Node: %s, "
                   "Service: %s is %d\n",
                   Printable(e->msgDest.node).s, Printable(e->msgDest.service).s,
                   static_cast<int>(e->isPaused));
      if (e->isPaused == 0) result = 1;
      if (named != nullptr) *named = i;
    }
  }
  return result;
}
