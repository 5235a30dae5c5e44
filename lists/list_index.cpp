// The lists' hash indexes and the registry that finds a table's index.
#include "lists/list_index.h"

#include <algorithm>
#include <memory>

#include "lists/service_address.h"
#include "platform/tavro/mutex.h"

namespace {

constexpr size_t kWords = (kListSlots + 63) / 64;

// The indexes by table address; a stamp in the table says whether the
// index there is the table's (a table made where another was gets 0).
struct Registered {
  uint64_t stamp = 0;
  std::unique_ptr<SlotIndex> index;
};

tavro::Mutex gRegistryMu;
std::unordered_map<const void *, Registered> gRegistry GUARDED_BY(gRegistryMu);
uint64_t gLastStamp GUARDED_BY(gRegistryMu) = 0;

// Builds the index of table from its entries, then puts it in place.
template <class Table, class Describe>
SlotIndex &rebuild(const Table *table, Describe describe) {
  auto built = std::make_unique<SlotIndex>();
  for (int32_t i = 0; i < kListSlots; i++) {
    std::string key;
    bool live = describe(table->entries[i], &key);
    if (live) built->set(i, true, std::move(key));
  }
  tavro::MutexLock lock(&gRegistryMu);
  Registered &r = gRegistry[table];
  r.index = std::move(built);
  r.stamp = ++gLastStamp;
  const_cast<Table *>(table)->indexStamp = r.stamp;
  return *r.index;
}

template <class Table, class Describe>
SlotIndex &indexOf(const Table *table, Describe describe) {
  {
    tavro::MutexLock lock(&gRegistryMu);
    auto it = gRegistry.find(table);
    if (it != gRegistry.end() && table->indexStamp != 0 && it->second.stamp == table->indexStamp)
      return *it->second.index;
  }
  return rebuild(table, describe);
}

bool describeStore(const StoreListEntry &e, std::string *key) {
  if (e.existsInList != 1) return false;
  *key = storeListKey(&e.msgDest);
  return true;
}

bool describeScan(const ScanListEntry &e, std::string *key) {
  if (!e.inUse) return false;
  *key = requestListKey(e.listId, &e.reqSource);
  return true;
}

bool describeUnsol(const UnsolListEntry &e, std::string *key) {
  if (!e.inUse) return false;
  *key = requestListKey(e.listId, &e.reqSource);
  return true;
}

template <class Table, class Describe>
void note(const Table *table, int32_t slot, Describe describe) {
  if (slot < 0 || slot >= kListSlots) return;
  SlotIndex &index = indexOf(table, describe);
  std::string key;
  bool live = describe(table->entries[slot], &key);
  index.set(slot, live, std::move(key));
}

}  // namespace

SlotIndex::SlotIndex() : keyOf_(kListSlots), live_(kWords, 0) {}

void SlotIndex::set(int32_t slot, bool live, std::string key) {
  if (slot < 0 || slot >= kListSlots) return;
  uint64_t bit = uint64_t{1} << (slot % 64);
  uint64_t &word = live_[static_cast<size_t>(slot / 64)];
  std::string &old = keyOf_[static_cast<size_t>(slot)];
  if (word & bit) {
    if (live && old == key) return;
    auto it = slots_.find(old);
    if (it != slots_.end()) {
      auto &v = it->second;
      v.erase(std::remove(v.begin(), v.end(), slot), v.end());
      if (v.empty()) slots_.erase(it);
    }
    word &= ~bit;
    --liveCount_;
    old.clear();
  }
  if (!live) return;
  auto &v = slots_[key];
  v.insert(std::lower_bound(v.begin(), v.end(), slot), slot);
  word |= bit;
  ++liveCount_;
  old = std::move(key);
}

const std::vector<int32_t> *SlotIndex::slotsOf(const std::string &key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second;
}

int32_t SlotIndex::firstFree(int32_t bound) const {
  if (bound > kListSlots) bound = kListSlots;
  for (int32_t w = 0; w * 64 < bound; w++) {
    uint64_t freeBits = ~live_[static_cast<size_t>(w)];
    if (freeBits == 0) continue;
    int32_t slot = w * 64 + __builtin_ctzll(freeBits);
    return slot < bound ? slot : -1;
  }
  return -1;
}

int32_t SlotIndex::liveBelow(int32_t bound) const {
  if (bound >= kListSlots) return liveCount_;
  if (bound <= 0) return 0;
  int32_t n = 0;
  for (int32_t w = 0; w * 64 < bound; w++) {
    uint64_t bits = live_[static_cast<size_t>(w)];
    if ((w + 1) * 64 > bound) bits &= (uint64_t{1} << (bound % 64)) - 1;
    n += __builtin_popcountll(bits);
  }
  return n;
}

std::string storeListKey(const ServiceAddress *dest) {
  std::string key;
  if (dest) appendServiceAddressKey(&key, dest);
  return key;
}

std::string requestListKey(int32_t listId, const ServiceAddress *source) {
  // Up to its sign: a and -a are one list id (sameListId), INT32_MIN alone.
  int64_t id = listId < 0 ? -static_cast<int64_t>(listId) : listId;
  std::string key(reinterpret_cast<const char *>(&id), sizeof id);
  if (source) appendServiceAddressKey(&key, source);
  return key;
}

SlotIndex &storeListIndex(const StoreListTable *t) { return indexOf(t, describeStore); }
SlotIndex &scanListIndex(const ScanListTable *t) { return indexOf(t, describeScan); }
SlotIndex &unsolListIndex(const UnsolListTable *t) { return indexOf(t, describeUnsol); }

void noteStoreListSlot(const StoreListTable *t, int32_t slot) { note(t, slot, describeStore); }
void noteScanListSlot(const ScanListTable *t, int32_t slot) { note(t, slot, describeScan); }
void noteUnsolListSlot(const UnsolListTable *t, int32_t slot) { note(t, slot, describeUnsol); }

void reindexStoreList(const StoreListTable *t) {
  if (t) rebuild(t, describeStore);
}
void reindexScanList(const ScanListTable *t) {
  if (t) rebuild(t, describeScan);
}
void reindexUnsolList(const UnsolListTable *t) {
  if (t) rebuild(t, describeUnsol);
}
