// The forward registry: one ForwardEntry per store list index that has a
// ForwardThread, the spawning and waking of those threads, and the
// removal of a destination's store file. An entry stays while the process
// runs (only StopForwardThreads, for tests, removes entries, after every
// thread has ended); a failed spawn takes its entry away again before any
// thread saw it.
//
// The store list table (lists/store_list.h) is the main thread's alone:
// a ForwardThread reads only its entry's copy, and at a pause record asks
// the main thread to keep the pause in the list (SaveReachedPauses), so no
// forward thread ever writes the list or its file.
#ifndef FORWARD_FORWARD_REGISTRY_H
#define FORWARD_FORWARD_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "forward/forward_entry.h"
#include "lists/list_tables.h"

void InitForwardRegistry();

// Makes the entry of a new index and starts its thread (with no lock
// held), or refreshes the entry of a known one. Main thread.
void SpawnForwardThread(int32_t index, StoreListEntry entry, StatusBlock *status);
// What storing tells forwarding after it queued a record for `index`: while
// the index's SnF episode is retrying, the record's transaction number
// becomes the episode's reference. False when the index has no
// ForwardThread; the record is queued all the same, so that is no failure.
bool NoteQueuedRecord(int32_t index, uint32_t transNum);
int32_t WakeForwardThread(int32_t index, StatusBlock *status);
void RemoveStoreFile(StoreListTable *storeList, const ServiceAddress *destination,
                     StatusBlock *status);

// An entry that left the store list takes its pause with it: the thread
// of its slot forwards again, so the same destination stored anew (the
// same file name, which a spawn leaves alone) is not held by the old
// pause.
void ReleaseRemovedEntry(int32_t index);
// The collaborative resume of one index: the thread forwards again (a
// pause it reached and the main thread has not marked yet is dropped too).
void ClearForwardPause(int32_t index);

// Marks isPaused in the store list for every thread that reached a pause
// record since the last call, then saves the list if that, or anything
// else, asked for a save (RequestStoreListSave). Main thread: at every
// pass of the main loop, and before a collaborative operation reads the
// pause fields, so its answer and the file agree with the threads.
void SaveReachedPauses(StatusBlock *status);

// Saves the store list to its file. Main thread, which alone changes the
// table; the list file's own lock is taken inside.
void SaveStoreListNow(StatusBlock *status);

// A copy of what an entry shows to others, taken under its locks.
struct ForwardEntryView {
  uint32_t threadId = 0;
  ServiceAddress msgDest{};
  bool paused = false;
  bool listed = false;
  EpisodeState episode;
  uint32_t messageLength = 0;
};
// False when the index has no entry.
bool ReadForwardEntry(int32_t index, ForwardEntryView *view);

// The entries whose store list entry is in the list, by index: what the
// monitoring endpoint shows. Copies, made under the registry lock (a few
// small copies per entry); no lock is held once it returns.
struct ForwardDestination {
  int32_t index;
  ForwardEntryView view;
};
std::vector<ForwardDestination> ListedForwardEntries();

#endif
