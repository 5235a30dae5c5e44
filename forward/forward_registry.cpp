// The forward registry: the ForwardEntry of every store list index that has
// a ForwardThread, the spawning and waking of those threads, the pauses the
// threads reached, and the removal of a destination's store file.
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"

#include <malloc.h>

#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "base/process.h"
#include "base/store_log.h"
#include "base/text_block.h"
#include "forward/forward_codes.h"
#include "forward/forward_thread.h"
#include "forward/presence_wake.h"
#include "lists/list_change_log.h"
#include "lists/list_files.h"
#include "lists/list_index.h"
#include "lists/store_list.h"
#include "platform/os/auto_reset_event.h"
#include "platform/tavro/mutex.h"
#include "queues/sf_queue_objects.h"

namespace {

constexpr size_t kMaxFileName = 1023;

// Guards the map alone: an entry's fields have the entry's own lock, and
// the lock is never held while a thread starts, a file is written or
// another lock than an entry's is taken.
tavro::Mutex gRegistryMu;
// Node-stable: a pointer to an entry stays valid until StopForwardThreads.
std::map<int32_t, ForwardEntry> gRegistry GUARDED_BY(gRegistryMu);
// Some thread reached a pause record since markReachedPauses last looked.
std::atomic<bool> gPausesReached{false};

ForwardEntry *find(int32_t index) EXCLUDES(gRegistryMu) {
  tavro::MutexLock hold(&gRegistryMu);
  auto it = gRegistry.find(index);
  return it == gRegistry.end() ? nullptr : &it->second;
}

void *threadMain(void *arg) {
  int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  return reinterpret_cast<void *>(static_cast<uintptr_t>(ForwardThread(index)));
}

// Starts the thread of index on a small stack; 0 or the error number.
int startThread(int32_t index, pthread_t *thread) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, kForwardThreadStackBytes);
  if (rc == 0)
    rc = pthread_create(thread, &attr, threadMain,
                        reinterpret_cast<void *>(static_cast<intptr_t>(index)));
  pthread_attr_destroy(&attr);
  return rc;
}

// Adds the entry of a new index (its event and the copy), then starts its
// thread with no lock held: the thread finds the entry at its start, and
// 15000 spawns in a row never hand a lock back and forth with the threads
// they start. Every thread starts unpaused, whatever the list's isPaused
// says: the saved pause fields steer only the next refresh, forward status
// and resume.
void addEntry(int32_t index, const StoreListEntry &entry, StatusBlock *status) {
  StatusBlock spare;
  TAVRO_SERVER_INITBLK(&spare);
  AutoResetEvent *event = new (std::nothrow) AutoResetEvent;
  if (event == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrNoWakeEvent, status);
    TAVRO_SERVER_LOGBLK(gProcess.storeService, status, &spare);
    return;
  }
  pthread_t *thread = new (std::nothrow) pthread_t;
  if (thread == nullptr) {
    delete event;
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardThreadNotStarted, status);
    LogStoreText("Failed to create forward thread error = %d", ENOMEM);
    return;
  }
  ForwardEntry *fe = nullptr;
  {
    tavro::MutexLock hold(&gRegistryMu);
    fe = &gRegistry.try_emplace(index).first->second;
    fe->hWakeEvent = event;
    tavro::MutexLock own(&fe->mu);
    fe->entry = entry;
  }
  NotePresenceAddress(index, entry.msgDest);
  int rc = startThread(index, thread);
  if (rc != 0) {
    // No thread ever saw the entry: it goes, so a later spawn adds it anew.
    ForgetPresenceAddress(index);
    {
      tavro::MutexLock hold(&gRegistryMu);
      gRegistry.erase(index);
    }
    delete thread;
    delete event;
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardThreadNotStarted, status);
    LogStoreText("Failed to create forward thread error = %d", rc);
    return;
  }
  tavro::MutexLock own(&fe->mu);
  fe->hThread = thread;
}

void refreshEntry(int32_t index, ForwardEntry *fe, const StoreListEntry &entry) {
  {
    tavro::MutexLock own(&fe->mu);
    fe->listed = true;
    if (strncasecmp(fe->entry.FileName, entry.FileName, sizeof entry.FileName) == 0) return;
    // The running thread keeps its handles, buffer and episode.
    fe->entry = entry;
    fe->messageLength = 0;
    fe->stopRequested = 0;
    fe->isForwardingPaused = 0;
    fe->pauseReached = false;
    fe->refreshCount.fetch_add(1);
  }
  NotePresenceAddress(index, entry.msgDest);
  // An idle thread waits for a wake alone: the new queue may hold records.
  fe->hWakeEvent->Set();
}

// Clears the entry's pause; `listed` false too when its list entry went.
void clearPause(ForwardEntry *fe, bool stillListed) EXCLUDES(fe->mu) {
  tavro::MutexLock own(&fe->mu);
  fe->isForwardingPaused = 0;
  fe->pauseReached = false;
  if (!stillListed) fe->listed = false;
}

ForwardEntryView viewOf(ForwardEntry *fe) EXCLUDES(fe->mu) {
  ForwardEntryView v;
  v.threadId = fe->threadId.load();
  v.episode = fe->episode.State();
  v.messageLength = fe->messageLength.load();
  tavro::MutexLock own(&fe->mu);
  v.msgDest = fe->entry.msgDest;
  v.paused = fe->isForwardingPaused.load() == 1;
  v.listed = fe->listed;
  return v;
}

// Marks the pauses reached in the store list and asks for its save.
void markReachedPauses() {
  if (!gPausesReached.exchange(false, std::memory_order_acq_rel)) return;
  std::vector<int32_t> reached;
  {
    tavro::MutexLock hold(&gRegistryMu);
    for (auto &[index, fe] : gRegistry) {
      tavro::MutexLock own(&fe.mu);
      if (!fe.pauseReached) continue;
      fe.pauseReached = false;
      reached.push_back(index);
    }
  }
  bool changed = false;
  for (int32_t index : reached) {
    if (index >= kListSlots || gStoreList.entries[index].existsInList != 1) continue;
    gStoreList.entries[index].isPaused = 1;
    changed = true;
  }
  if (changed) RequestStoreListSave();
}

}  // namespace

constexpr int kMallocArenas = 4;

void InitForwardRegistry() {
  // Up to 15000 ForwardThreads allocate little and seldom: a few malloc
  // arenas serve them, where glibc's default (eight per core) costs
  // resident memory in every arena the threads touch.
  mallopt(M_ARENA_MAX, kMallocArenas);
  StopForwardThreads();
  gPausesReached = false;
}

ForwardEntry *ForwardEntryOfThread(int32_t index) { return find(index); }

StoreListEntry CopyStoreListEntry(ForwardEntry *fe) {
  tavro::MutexLock own(&fe->mu);
  return fe->entry;
}

void NotePauseReached(ForwardEntry *fe) {
  {
    tavro::MutexLock own(&fe->mu);
    fe->isForwardingPaused = 1;
    fe->pauseReached = true;
  }
  gPausesReached.store(true, std::memory_order_release);
}

bool NoteQueuedRecord(int32_t index, uint32_t transNum) {
  ForwardEntry *fe = find(index);
  if (fe == nullptr) return false;
  fe->episode.Queued(transNum);
  return true;
}

void SpawnForwardThread(int32_t index, StoreListEntry entry, StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  size_t nameLength = strnlen(entry.FileName, sizeof entry.FileName);
  LogStoreText("Spawn ForwardThread entry=%d file=*%.*s*\n", index,
               static_cast<int>(nameLength), entry.FileName);
  if (nameLength == 0 || index < 0) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  if (nameLength > kMaxFileName) {
    // Cutting the name would give the thread another queue's name.
    LogStoreText("Spawn ForwardThread entry=%d refused: file name of %zu characters is "
                 "longer than %zu\n",
                 index, nameLength, kMaxFileName);
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  ForwardEntry *fe = find(index);
  if (fe != nullptr)
    refreshEntry(index, fe, entry);
  else
    addEntry(index, entry, status);
}

int32_t WakeForwardThread(int32_t index, StatusBlock *status) {
  if (status == nullptr) return 0;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return 0;
  }
  ForwardEntry *fe = find(index);
  if (fe == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrNoForwardEntry, status);
    return 1;
  }
  return fe->hWakeEvent->Set();
}

void RemoveStoreFile(StoreListTable *storeList, const ServiceAddress *destination,
                     StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  if (storeList == nullptr || destination == nullptr) return;
  StatusBlock spare;
  TAVRO_SERVER_INITBLK(&spare);
  int32_t i = findStoreListEntry(storeList, destination, nullptr);
  if (i < 0) return;
  StoreListEntry *e = &storeList->entries[i];
  logStoreListChange(storeList, i, kListOpRemove, nullptr, nullptr);
  if (TAVRO_DIAG_LOGSTATE() == 0) {
    char block[2048];
    TextBlock text(block, sizeof block);
    text.Add("HV.77 Store task notified to remove Store file\n  List Entry   = %d"
             "\n  Store File   = %.1023s",
             i, e->FileName);
    TAVRO_DIAG_LOG("LOGIC", 7079, text.text(), &spare);
  }
  DeleteSFQueue(i, status);
  if (e->maxSize == 0) {
    e->existsInDisk = 0;
    e->existsInList = 0;
    memset(&e->msgDest, 0, sizeof e->msgDest);
    noteStoreListSlot(storeList, i);
    ReleaseRemovedEntry(i);
    TAVRO_DIAG_LOG("LOGIC", 7079, "Deleting store file.", &spare);
  } else {
    TAVRO_DIAG_LOG("LOGIC", 7079, "Ignoring physical delete of preallocated store file.",
                   &spare);
  }
}

void ReleaseRemovedEntry(int32_t index) {
  ForwardEntry *fe = find(index);
  if (fe == nullptr) return;
  clearPause(fe, false);
  fe->hWakeEvent->Set();
}

void ClearForwardPause(int32_t index) {
  ForwardEntry *fe = find(index);
  if (fe != nullptr) clearPause(fe, true);
}

void SaveReachedPauses(StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  markReachedPauses();
  if (TakeStoreListSaveRequest())
    saveStoreList(&gStoreList, storeListFileName(&gProcess.dlgpAddress), status);
}

void SaveStoreListNow(StatusBlock *status) {
  // A save carries every change asked for so far; a request made while
  // it runs is kept for the next pass.
  TakeStoreListSaveRequest();
  saveStoreList(&gStoreList, storeListFileName(&gProcess.dlgpAddress), status);
}

// The copies are made under the registry lock: a spawn whose thread could
// not start takes its entry away again on the main thread, and a reader on
// another thread must not hold a pointer to it meanwhile.
bool ReadForwardEntry(int32_t index, ForwardEntryView *view) {
  tavro::MutexLock hold(&gRegistryMu);
  auto it = gRegistry.find(index);
  if (it == gRegistry.end()) return false;
  *view = viewOf(&it->second);
  return true;
}

std::vector<ForwardDestination> ListedForwardEntries() {
  std::vector<ForwardDestination> out;
  tavro::MutexLock hold(&gRegistryMu);
  out.reserve(gRegistry.size());
  for (auto &[index, fe] : gRegistry) {
    ForwardDestination d{index, viewOf(&fe)};
    if (d.view.listed) out.push_back(d);
  }
  return out;
}

void SetForwardingPaused(int32_t index, bool paused) {
  ForwardEntry *fe = find(index);
  if (fe == nullptr) return;
  tavro::MutexLock own(&fe->mu);
  fe->isForwardingPaused = paused ? 1 : 0;
}

void StopForwardThreads() {
  std::vector<ForwardEntry *> entries;
  {
    tavro::MutexLock hold(&gRegistryMu);
    for (auto &[index, fe] : gRegistry) {
      fe.stopRequested = 1;
      fe.hWakeEvent->Set();
      fe.retryEvent.Set();  // a thread in its retry pause stops at once too
      entries.push_back(&fe);
    }
  }
  // Joined with no lock held: a thread takes its entry's lock on its way.
  for (ForwardEntry *fe : entries) {
    pthread_t *thread = nullptr;
    {
      tavro::MutexLock own(&fe->mu);
      thread = static_cast<pthread_t *>(fe->hThread);
      fe->hThread = nullptr;
    }
    if (thread != nullptr) pthread_join(*thread, nullptr);
    delete thread;
    delete fe->hWakeEvent;
  }
  ForgetPresenceAddresses();
  tavro::MutexLock hold(&gRegistryMu);
  gRegistry.clear();
}
