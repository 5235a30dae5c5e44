// Hash indexes of the three request lists, so that finding an entry or a
// free slot costs the same with one entry or 15000: per table, the slots
// of each key (what the list's lookups compare), the free slots and the
// number in use.
//
// The index of a table is kept by the places that change the table (add,
// remove, clear, load; see docs/performance.md): each calls the note or
// reindex call of its table once the slot has its final state. A table
// that has none yet (new, or one that another table used the memory of)
// gets one built from its entries at its first lookup; the table's
// indexStamp tells the two apart. Code that writes slots directly (tests,
// tools) calls the reindex call after. Debug builds check at each lookup
// that the index and a linear search of the table agree.
//
// Like its table, an index belongs to the table's owner thread.
#ifndef LISTS_LIST_INDEX_H
#define LISTS_LIST_INDEX_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lists/list_tables.h"

class SlotIndex {
 public:
  SlotIndex();
  // The slot now holds key when live, else nothing (a free slot).
  void set(int32_t slot, bool live, std::string key);
  // The live slots of key, lowest first; null when none.
  const std::vector<int32_t> *slotsOf(const std::string &key) const;
  // The lowest free slot below bound, or -1. At most kListSlots/64 words.
  int32_t firstFree(int32_t bound) const;
  // Live slots below bound.
  int32_t liveBelow(int32_t bound) const;

 private:
  std::unordered_map<std::string, std::vector<int32_t>> slots_;
  std::vector<std::string> keyOf_;  // per slot; meaningful when live
  std::vector<uint64_t> live_;      // one bit per slot
  int32_t liveCount_ = 0;
};

// The lowest live slot of key below bound that pred (the lookup's own
// test of the entry) accepts; -1 when none.
template <class Pred>
int32_t firstSlotOf(const SlotIndex &index, const std::string &key, int32_t bound, Pred pred) {
  if (const std::vector<int32_t> *slots = index.slotsOf(key))
    for (int32_t i : *slots) {
      if (i >= bound) break;
      if (pred(i)) return i;
    }
  return -1;
}

// The keys: two store list entries name one destination exactly when
// sameServiceAddress says so; two scan or unsol entries are one when their
// list ids match up to the sign and their sources are the same address.
std::string storeListKey(const ServiceAddress *dest);
std::string requestListKey(int32_t listId, const ServiceAddress *source);

// The index of each table (built when it has none).
SlotIndex &storeListIndex(const StoreListTable *table);
SlotIndex &scanListIndex(const ScanListTable *table);
SlotIndex &unsolListIndex(const UnsolListTable *table);

// After slot's entry changed (became used, free, or got another key).
void noteStoreListSlot(const StoreListTable *table, int32_t slot);
void noteScanListSlot(const ScanListTable *table, int32_t slot);
void noteUnsolListSlot(const UnsolListTable *table, int32_t slot);

// After many slots changed (a clear, a load, direct writes): the index is
// built anew and then takes the old one's place.
void reindexStoreList(const StoreListTable *table);
void reindexScanList(const ScanListTable *table);
void reindexUnsolList(const UnsolListTable *table);

#endif
