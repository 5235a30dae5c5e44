// The three request lists: fixed tables of 15000 slots with a count of the
// used range (slots below the count may be free; a count of 0 means the
// users search all 15000 slots).
#ifndef LISTS_LIST_TABLES_H
#define LISTS_LIST_TABLES_H

#include <cstdint>

#include "base/list_slots.h"
#include "base/messaging.h"

// The bounds of the three rules a user of a list's count follows.

// A search for an entry or a free slot: the slots below the count, or all
// of them when the count is 0 (or not a count at all).
inline int32_t SearchBound(int32_t count) {
  return count > 0 && count <= kListSlots ? count : kListSlots;
}

// A walk over the counted range only: an empty list has nothing in it.
inline int32_t CountedBound(int32_t count) {
  return count <= 0 ? 0 : count > kListSlots ? kListSlots : count;
}

// Whether an add that found no free slot below SearchBound may take the
// slot at the count: not when the search covered every slot (count 0), nor
// once the count has reached kMaxListCount.
inline bool CountMayGrow(int32_t count) { return count > 0 && count < kMaxListCount; }

struct ScanListEntry {
  int32_t listId;         // matched on its absolute value
  int32_t frequency;      // tenths of a second; negative: UNSOL (polled DECL)
  uint32_t scanWord1;
  uint32_t scanWord2;
  ServiceAddress replyDest;  // where the client wants the replies
  ServiceAddress reqSource;  // with the list id, the key of the entry
  char *requestCopy;         // owned; re-addressed to store / DLGP
  void *reserved;            // null
  uint32_t requestSize;
  uint32_t reservedWord;
  int32_t inUse;
  int32_t collaborative;
};

struct ChangeFilter {
  int32_t tagCount;          // 0: no filter
  int32_t firstReplyDone;
  TavroDeadband *deadbands;  // owned, tagCount entries
  uint32_t *lastStatuses;    // owned, tagCount x 3 words
  char *lastValues;          // owned, lastValuesSize bytes
  uint32_t lastValuesSize;   // record size of the entry's data template
};

struct ScanListTable {
  int32_t count;
  uint64_t indexStamp;  // 0: no index yet (lists/list_index.h)
  ScanListEntry entries[kListSlots];
};

struct ChangeFilterTable {
  ChangeFilter filters[kListSlots];
};

struct UnsolListEntry {
  int32_t listId;
  ServiceAddress declared;   // where the client wants the replies
  ServiceAddress reqSource;
  int32_t inUse;
  int32_t collaborative;
};

struct UnsolListTable {
  int32_t count;
  uint64_t indexStamp;  // 0: no index yet (lists/list_index.h)
  UnsolListEntry entries[kListSlots];
};

struct StoreListEntry {
  char FileName[1028];
  int32_t FileHandle;  // -1
  int64_t offset;      // 0
  ServiceAddress msgDest;
  int32_t isComOk;
  int32_t isAcked;
  int32_t existsInList;  // 1: the slot holds an entry
  int32_t existsInDisk;
  int32_t needToRetry;
  int32_t maxSize;
  int32_t maxPeriod;
  int32_t reservedWord;
  uint32_t expirationTime[2];
  int32_t isPaused;
  int32_t pauseRequested;
};

struct StoreListTable {
  int32_t count;  // never lowered while the program runs
  uint64_t indexStamp;  // 0: no index yet (lists/list_index.h)
  StoreListEntry entries[kListSlots];
};

// The process's tables. The main thread owns the scan and unsol lists; the
// store list is shared with the ForwardThreads.
extern ScanListTable gScanList;
extern ChangeFilterTable gChangeFilters;
extern UnsolListTable gUnsolList;
extern StoreListTable gStoreList;

#endif
