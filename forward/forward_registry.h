// The forward registry: one ForwardEntry per store list index that has a
// ForwardThread, under one lock. Entries are never removed, so a pointer to
// one stays valid for the life of the process.
#ifndef FORWARD_FORWARD_REGISTRY_H
#define FORWARD_FORWARD_REGISTRY_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lists/list_tables.h"

class AutoResetEvent;

struct ForwardEntry {
  void *hThread;              // the thread's handle (platform-specific)
  AutoResetEvent *hWakeEvent; // signalled by WakeForwardThread
  uint32_t threadId;
  std::atomic<int32_t> stopRequested;
  StoreListEntry entry;       // copy taken at spawn (FileName, msgDest, ...)
  std::atomic<int32_t> needToRetry;
  std::atomic<int32_t> isForwardingPaused;
  char *messageBuffer;        // allocated by the thread
  std::atomic<uint32_t> messageLength;
  std::atomic<int32_t> snfEpisodeActive;
  std::atomic<uint32_t> retryTransNum;
  std::atomic<uint32_t> referenceTransNum;
  // Counts refreshes by SpawnForwardThread, so the thread knows when to take
  // a fresh copy of `entry` (under the registry lock) instead of reading it
  // while the spawner writes it.
  std::atomic<uint32_t> refreshCount;
};

void InitForwardRegistry();
void LockForwardRegistry();
void UnlockForwardRegistry();
// The entry of an index, or null. The caller holds the registry lock.
ForwardEntry *FindForwardEntry(int32_t index);

void SpawnForwardThread(int32_t index, StoreListEntry entry, StatusBlock *status);
// What storing tells forwarding after it queued a record for `index`: while
// the index's SnF episode is retrying, the record's transaction number
// becomes the episode's reference, the last record queued during the
// outage. Loads kErrNoForwardEntry when the index has no ForwardThread.
// Takes the registry lock.
void NoteQueuedRecord(int32_t index, uint32_t transNum, StatusBlock *status);
int32_t WakeForwardThread(int32_t index, StatusBlock *status);
void RemoveStoreFile(StoreListTable *storeList, const ServiceAddress *destination,
                     StatusBlock *status);
int32_t ClientSupportsForwardSource(const ServiceAddress *client);
int32_t VersionSupportsForwardSource(uint32_t major, uint32_t minor, uint32_t third,
                                     uint32_t fourth);

// An entry that left the store list takes its pause with it: the thread
// of its slot forwards again, so the same destination stored anew (the
// same file name, which a spawn leaves alone) is not held by the old
// pause. Takes the registry lock.
void ReleaseRemovedEntry(int32_t index);

// Saves the store list to its file under the registry lock. A
// ForwardThread saves it too, at a pause record, so every change of the
// table and every save is made under this lock; the list file's own lock
// is taken inside it. Main thread (the file name is built in a buffer of
// the main thread's).
void SaveStoreListLocked(StatusBlock *status);

// The store list file that a ForwardThread saves after a pause record: the
// name is taken on the main thread at every spawn. Copies it into buf
// (size bytes); false when none is known or it does not fit. The caller
// holds the registry lock.
bool ForwardStoreListFile(char *buf, size_t size);

#endif
