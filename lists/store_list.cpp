// The store list table: clearing it, finding a destination's entry, and
// the request for a save that other threads leave to the main thread.
#include "lists/store_list.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "lists/list_index.h"
#include "lists/service_address.h"

StoreListTable gStoreList;

namespace {

std::atomic<bool> gSaveRequested{false};

}  // namespace

void RequestStoreListSave() { gSaveRequested.store(true, std::memory_order_release); }

bool TakeStoreListSaveRequest() { return gSaveRequested.exchange(false, std::memory_order_acq_rel); }

void clearStoreList(StoreListTable *table) {
  for (int32_t i = 0; i < kListSlots; i++) table->entries[i].existsInList = 0;
  table->count = 0;
  reindexStoreList(table);
}

namespace {

// The search the index stands for; debug builds compare the two.
[[maybe_unused]] int32_t linearFind(const StoreListTable *table, const ServiceAddress *dest,
                                    int32_t *freeSlot) {
  *freeSlot = -1;
  int32_t bound = SearchBound(table->count);
  for (int32_t i = 0; i < bound; i++) {
    const StoreListEntry *e = &table->entries[i];
    if (e->existsInList != 1) {
      if (*freeSlot < 0) *freeSlot = i;
      continue;
    }
    if (dest != nullptr && sameServiceAddress(&e->msgDest, dest)) return i;
  }
  return -1;
}

}  // namespace

// The first free slot is the lowest one below the bound: the linear search
// saw it before any match only when it lies below the match, and a caller
// takes it only when there is no match.
int32_t findStoreListEntry(const StoreListTable *table, const ServiceAddress *dest,
                           int32_t *freeSlot) {
  const SlotIndex &index = storeListIndex(table);
  int32_t bound = SearchBound(table->count);
  int32_t found = -1;
  if (dest != nullptr)
    found = firstSlotOf(index, storeListKey(dest), bound, [&](int32_t i) {
      return table->entries[i].existsInList == 1 &&
             sameServiceAddress(&table->entries[i].msgDest, dest);
    });
  int32_t firstFree = index.firstFree(bound);
  if (found >= 0 && firstFree > found) firstFree = -1;
#ifndef NDEBUG
  int32_t linearFree = -1;
  assert(found == linearFind(table, dest, &linearFree));
  assert(firstFree == linearFree);
#endif
  if (freeSlot != nullptr) *freeSlot = firstFree;
  return found;
}
