// The store list table: clearing it, finding a destination's entry, and
// the request for a save that other threads leave to the main thread.
#include "lists/store_list.h"

#include <atomic>
#include <cstring>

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
}

int32_t findStoreListEntry(const StoreListTable *table, const ServiceAddress *dest,
                           int32_t *freeSlot) {
  if (freeSlot != nullptr) *freeSlot = -1;
  int32_t bound = SearchBound(table->count);
  for (int32_t i = 0; i < bound; i++) {
    const StoreListEntry *e = &table->entries[i];
    if (e->existsInList != 1) {
      if (freeSlot != nullptr && *freeSlot < 0) *freeSlot = i;
      continue;
    }
    if (dest != nullptr && sameServiceAddress(&e->msgDest, dest)) return i;
  }
  return -1;
}
