// The forward registry: the ForwardEntry of every store list index that has
// a ForwardThread, the spawning and waking of those threads, and the removal
// of a destination's store file.
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"

#include <malloc.h>

#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "base/process.h"
#include "base/store_log.h"
#include "base/text_block.h"
#include "forward/forward_codes.h"
#include "forward/forward_thread.h"
#include "lists/list_change_log.h"
#include "lists/list_files.h"
#include "lists/store_list.h"
#include "platform/os/auto_reset_event.h"
#include "queues/sf_queue_objects.h"

namespace {

constexpr size_t kMaxFileName = 1023;

// Recursive, like the critical section it stands for: a holder may call
// WakeForwardThread or a queue operation without a second lock of its own.
std::recursive_mutex gRegistryLock;
// Node-stable: a pointer to an entry stays valid until StopForwardThreads.
std::map<int32_t, ForwardEntry> gRegistry;
char gStoreListFile[1032];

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

// A destination paused when the store list was saved stays paused until
// it is resumed, across a restart too: the pause is an operator's.
int32_t pausedAtSpawn(const StoreListEntry &entry) { return entry.isPaused == 1 ? 1 : 0; }

// Adds the entry of a new index: its event, the copy, its thread. The
// caller holds the registry lock; the entry is made first and the thread
// started with the lock let go, so that the thread takes it at its start
// without waiting for the spawn (15000 spawns in a row would otherwise
// hand the lock back and forth with 15000 starting threads).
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
  ForwardEntry &fe = gRegistry.try_emplace(index).first->second;
  fe.hWakeEvent = event;
  fe.entry = entry;
  fe.isForwardingPaused = pausedAtSpawn(entry);
  gRegistryLock.unlock();
  int rc = startThread(index, thread);
  gRegistryLock.lock();
  if (rc != 0) {
    // No thread ever saw the entry: it goes, so a later spawn adds it anew.
    gRegistry.erase(index);
    delete thread;
    delete event;
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardThreadNotStarted, status);
    LogStoreText("Failed to create forward thread error = %d", rc);
    return;
  }
  fe.hThread = thread;
}

void refreshEntry(ForwardEntry *fe, const StoreListEntry &entry) {
  if (strncasecmp(fe->entry.FileName, entry.FileName, sizeof entry.FileName) == 0) return;
  // The running thread keeps its handles, buffer and episode fields.
  fe->entry = entry;
  fe->messageLength = 0;
  fe->stopRequested = 0;
  fe->isForwardingPaused = pausedAtSpawn(entry);
  fe->refreshCount.fetch_add(1);
  // An idle thread waits for a wake alone: the new queue may hold records.
  if (fe->hWakeEvent != nullptr) fe->hWakeEvent->Set();
}

}  // namespace

constexpr int kMallocArenas = 4;

void InitForwardRegistry() {
  // Up to 15000 ForwardThreads allocate little and seldom: a few malloc
  // arenas serve them, where glibc's default (eight per core) costs
  // resident memory in every arena the threads touch.
  mallopt(M_ARENA_MAX, kMallocArenas);
  StopForwardThreads();
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  gStoreListFile[0] = '\0';
}

void LockForwardRegistry() { gRegistryLock.lock(); }
void UnlockForwardRegistry() { gRegistryLock.unlock(); }

ForwardEntry *FindForwardEntry(int32_t index) {
  auto it = gRegistry.find(index);
  return it == gRegistry.end() ? nullptr : &it->second;
}

void NoteQueuedRecord(int32_t index, uint32_t transNum, StatusBlock *status) {
  LockForwardRegistry();
  ForwardEntry *fe = FindForwardEntry(index);
  if (fe == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrNoForwardEntry, status);
  } else if (fe->snfEpisodeActive == 1 && fe->retryTransNum != 0) {
    fe->referenceTransNum = transNum;
  }
  UnlockForwardRegistry();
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
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  // Taken here, on the caller's thread: the name function's buffer is not
  // for threads.
  const char *listFile = storeListFileName(&gProcess.dlgpAddress);
  if (listFile != nullptr) snprintf(gStoreListFile, sizeof gStoreListFile, "%s", listFile);
  ForwardEntry *fe = FindForwardEntry(index);
  if (fe != nullptr)
    refreshEntry(fe, entry);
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
  int32_t result = 1;
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  ForwardEntry *fe = FindForwardEntry(index);
  if (fe == nullptr)
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrNoForwardEntry, status);
  else if (fe->hWakeEvent != nullptr)
    result = fe->hWakeEvent->Set();
  return result;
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
  // A ForwardThread may be saving the table: change it under the same lock.
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  if (e->maxSize == 0) {
    e->existsInDisk = 0;
    e->existsInList = 0;
    memset(&e->msgDest, 0, sizeof e->msgDest);
    ReleaseRemovedEntry(i);
    TAVRO_DIAG_LOG("LOGIC", 7079, "Deleting store file.", &spare);
  } else {
    TAVRO_DIAG_LOG("LOGIC", 7079, "Ignoring physical delete of preallocated store file.",
                   &spare);
  }
}

void ReleaseRemovedEntry(int32_t index) {
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  ForwardEntry *fe = FindForwardEntry(index);
  if (fe == nullptr) return;
  fe->isForwardingPaused = 0;
  if (fe->hWakeEvent != nullptr) fe->hWakeEvent->Set();
}

void SaveStoreListLocked(StatusBlock *status) {
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  saveStoreList(&gStoreList, storeListFileName(&gProcess.dlgpAddress), status);
}

bool ForwardStoreListFile(char *buf, size_t size) {
  if (buf == nullptr || size == 0 || gStoreListFile[0] == '\0') return false;
  size_t n = strlen(gStoreListFile);
  if (n >= size) return false;
  memcpy(buf, gStoreListFile, n + 1);
  return true;
}

void StopForwardThreads() {
  std::vector<ForwardEntry *> entries;
  {
    std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
    for (auto &[index, fe] : gRegistry) {
      fe.stopRequested = 1;
      if (fe.hWakeEvent != nullptr) fe.hWakeEvent->Set();
      entries.push_back(&fe);
    }
  }
  // Joined without the lock: a thread may need it to finish a pause record.
  for (ForwardEntry *fe : entries) {
    auto *thread = static_cast<pthread_t *>(fe->hThread);
    if (thread != nullptr) pthread_join(*thread, nullptr);
    delete thread;
    delete fe->hWakeEvent;
  }
  std::lock_guard<std::recursive_mutex> hold(gRegistryLock);
  gRegistry.clear();
}
