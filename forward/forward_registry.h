// The forward registry: one ForwardEntry per store list index that has a
// ForwardThread, under one lock. Entries are never removed, so a pointer to
// one stays valid for the life of the process.
#ifndef FORWARD_FORWARD_REGISTRY_H
#define FORWARD_FORWARD_REGISTRY_H

#include <atomic>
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
};

void InitForwardRegistry();
void LockForwardRegistry();
void UnlockForwardRegistry();
// The entry of an index, or null. The caller holds the registry lock.
ForwardEntry *FindForwardEntry(int32_t index);

void SpawnForwardThread(int32_t index, StoreListEntry entry, StatusBlock *status);
int32_t WakeForwardThread(int32_t index, StatusBlock *status);
void RemoveStoreFile(StoreListTable *storeList, const ServiceAddress *destination,
                     StatusBlock *status);
int32_t ClientSupportsForwardSource(const ServiceAddress *client);
int32_t VersionSupportsForwardSource(uint32_t major, uint32_t minor, uint32_t third,
                                     uint32_t fourth);

#endif
