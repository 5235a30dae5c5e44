// The ForwardEntry: what one ForwardThread shares with the rest of the
// process, and the few things the thread asks of the registry about it.
// The registry (forward/forward_registry.h) makes and finds entries; the
// thread (forward/forward_thread.cpp) includes only this header.
#ifndef FORWARD_FORWARD_ENTRY_H
#define FORWARD_FORWARD_ENTRY_H

#include <atomic>
#include <cstdint>

#include "forward/forwarder.h"
#include "forward/presence_wake.h"
#include "forward/snf_episode.h"
#include "lists/list_tables.h"
#include "platform/os/auto_reset_event.h"
#include "platform/tavro/mutex.h"

// Lock order: the registry lock, then an entry's lock, then its episode's
// lock; none of them is held across file or network I/O or while the
// queue lock is taken.
struct ForwardEntry {
  // Made before the thread starts and kept until StopForwardThreads.
  AutoResetEvent *hWakeEvent = nullptr;  // signalled by WakeForwardThread
  std::atomic<uint32_t> threadId{0};
  std::atomic<int32_t> stopRequested{0};
  // The thread's own, except that a refresh drops the held record
  // (messageLength 0).
  std::atomic<int32_t> needToRetry{0};
  char *messageBuffer = nullptr;  // allocated by the thread
  std::atomic<uint32_t> messageLength{0};
  // Read by the thread at every wait without the lock; written under mu,
  // with pauseReached, so a resume clears both or neither.
  std::atomic<int32_t> isForwardingPaused{0};
  // Counts refreshes, so the thread knows when to copy `entry` again.
  std::atomic<uint32_t> refreshCount{0};
  SnfEpisode episode;
  // The pause after a failed send waits on it: a presence of the
  // destination (forward/presence_wake.h) cuts the pause short, at most as
  // often as the limit lets it.
  AutoResetEvent retryEvent;
  PresenceLimit presenceLimit;

  tavro::Mutex mu;
  void *hThread GUARDED_BY(mu) = nullptr;  // the thread (a pthread_t)
  StoreListEntry entry GUARDED_BY(mu){};   // copy of the store list entry
  // The thread met a pause record: the main thread is yet to mark the
  // store list entry's isPaused and save the list (the thread never
  // writes the list or its file).
  bool pauseReached GUARDED_BY(mu) = false;
  // False once the store list entry was removed (RemoveStoreFile, a node
  // gone from the collaborative); a spawn for the index sets it again.
  bool listed GUARDED_BY(mu) = true;

  // The thread's own state: nobody else touches it.
  Forwarder state{};
};

// The thread's entry, or null. The pointer stays valid while the thread
// runs: entries go only in StopForwardThreads, after every thread ended.
ForwardEntry *ForwardEntryOfThread(int32_t index);

// The copy of the store list entry, taken under the entry's lock.
StoreListEntry CopyStoreListEntry(ForwardEntry *fe) EXCLUDES(fe->mu);

// A pause record was met: the thread pauses, and the main thread is asked
// to keep the pause in the store list (SaveReachedPauses).
void NotePauseReached(ForwardEntry *fe) EXCLUDES(fe->mu);

#endif
