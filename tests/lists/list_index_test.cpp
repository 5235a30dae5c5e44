// The lists' indexes against the linear searches they stand for, on
// random tables: the same slot found (the first of duplicates), the same
// free slot, after a build and after changes noted slot by slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lists/list_codes.h"
#include "lists/list_index.h"
#include "lists/scan_list.h"
#include "lists/service_address.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"

namespace {

// Addresses that compare equal in the ways sameServiceAddress allows: a
// dotted suffix, a name of 31 characters cut short, another service.
std::vector<ServiceAddress> addressPool() {
  const char *nodes[] = {"N1", "N1.site", "N1.other", "N2", "n1", "",
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234.x"};
  const char *services[] = {"S1", "S2", "S1x", ""};
  std::vector<ServiceAddress> pool;
  for (const char *n : nodes)
    for (const char *s : services) {
      ServiceAddress a{};
      std::strncpy(a.node, n, sizeof a.node - 1);
      std::strncpy(a.service, s, sizeof a.service - 1);
      pool.push_back(a);
    }
  return pool;
}

int32_t linearStore(const StoreListTable *t, const ServiceAddress *dest, int32_t *freeSlot) {
  *freeSlot = -1;
  int32_t bound = SearchBound(t->count);
  for (int32_t i = 0; i < bound; i++) {
    if (t->entries[i].existsInList != 1) {
      if (*freeSlot < 0) *freeSlot = i;
      continue;
    }
    if (sameServiceAddress(&t->entries[i].msgDest, dest)) return i;
  }
  return -1;
}

template <class Entry>
int32_t linearCounted(const Entry *entries, int32_t count, int32_t listId,
                      const ServiceAddress *source) {
  for (int32_t i = 0; i < CountedBound(count); i++)
    if (entries[i].inUse == 1 && sameListId(entries[i].listId, listId) &&
        sameServiceAddress(&entries[i].reqSource, source))
      return i;
  return -1;
}

class ListIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.reset(static_cast<StoreListTable *>(std::calloc(1, sizeof(StoreListTable))));
    scan_.reset(static_cast<ScanListTable *>(std::calloc(1, sizeof(ScanListTable))));
    unsol_.reset(static_cast<UnsolListTable *>(std::calloc(1, sizeof(UnsolListTable))));
  }
  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  // Slots below used get random contents; the counts land below, at and
  // beyond the used range, and at 0 (search everything).
  void randomize(int32_t used) {
    for (int32_t i = 0; i < used; i++) randomizeSlot(i);
    store_->count = randomCount(used);
    scan_->count = randomCount(used);
    unsol_->count = randomCount(used);
  }
  int32_t randomCount(int32_t used) {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return used;
      default: return static_cast<int32_t>(rng_() % static_cast<uint32_t>(used + 10));
    }
  }
  void randomizeSlot(int32_t i) {
    static const int32_t ids[] = {7, -7, 8, INT32_MIN, INT32_MAX, -INT32_MAX};
    static const int32_t inUse[] = {0, 1, 1, 1, 2};
    StoreListEntry &s = store_->entries[i];
    s.existsInList = inUse[rng_() % 5];
    s.msgDest = pick();
    ScanListEntry &g = scan_->entries[i];
    g.inUse = inUse[rng_() % 5];
    g.listId = ids[rng_() % 6];
    g.reqSource = pick();
    UnsolListEntry &u = unsol_->entries[i];
    u.inUse = inUse[rng_() % 5];
    u.listId = ids[rng_() % 6];
    u.reqSource = pick();
  }
  ServiceAddress pick() { return pool_[rng_() % pool_.size()]; }
  void expectAgreement() {
    for (const ServiceAddress &a : pool_) {
      int32_t wantFree = -2, gotFree = -2;
      int32_t want = linearStore(store_.get(), &a, &wantFree);
      ASSERT_EQ(findStoreListEntry(store_.get(), &a, &gotFree), want);
      ASSERT_EQ(gotFree, wantFree);
      for (int32_t id : {7, -7, 8, -8, INT32_MIN, INT32_MAX, -INT32_MAX}) {
        ASSERT_EQ(findCountedScanEntry(scan_.get(), id, &a),
                  linearCounted(scan_->entries, scan_->count, id, &a));
        ASSERT_EQ(findCountedUnsolEntry(unsol_.get(), id, &a),
                  linearCounted(unsol_->entries, unsol_->count, id, &a));
      }
    }
  }
  std::mt19937 rng_{20270104};
  std::vector<ServiceAddress> pool_ = addressPool();
  std::unique_ptr<StoreListTable, Free> store_;
  std::unique_ptr<ScanListTable, Free> scan_;
  std::unique_ptr<UnsolListTable, Free> unsol_;
};

TEST_F(ListIndexTest, AgreesWithTheLinearSearchOnRandomTables) {
  for (int32_t used : {0, 1, 5, 64, 65, 300}) {
    for (int round = 0; round < 20; round++) {
      SCOPED_TRACE("used " + std::to_string(used) + " round " + std::to_string(round));
      randomize(used);
      reindexStoreList(store_.get());
      reindexScanList(scan_.get());
      reindexUnsolList(unsol_.get());
      expectAgreement();
    }
  }
}

// Changes noted one slot at a time keep the index equal to the table:
// entries that come, go and change their key, among duplicates.
TEST_F(ListIndexTest, NotedChangesKeepTheIndexInStep) {
  const int32_t used = 200;
  randomize(used);
  reindexStoreList(store_.get());
  reindexScanList(scan_.get());
  reindexUnsolList(unsol_.get());
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    int32_t slot = static_cast<int32_t>(rng_() % used);
    randomizeSlot(slot);
    noteStoreListSlot(store_.get(), slot);
    noteScanListSlot(scan_.get(), slot);
    noteUnsolListSlot(unsol_.get(), slot);
    if (step % 50 == 0) {
      store_->count = randomCount(used);
      scan_->count = randomCount(used);
      unsol_->count = randomCount(used);
    }
    if (step % 10 == 0) expectAgreement();
  }
  expectAgreement();
}

// A table made where another one was has no index of its own yet: its
// first lookup builds one from its entries, not the old table's.
TEST_F(ListIndexTest, ATableInAnotherTablesPlaceGetsItsOwnIndex) {
  ServiceAddress a = pool_[0];
  store_->entries[3].existsInList = 1;
  store_->entries[3].msgDest = a;
  store_->count = 10;
  reindexStoreList(store_.get());
  int32_t freeSlot = -1;
  ASSERT_EQ(findStoreListEntry(store_.get(), &a, &freeSlot), 3);
  std::memset(static_cast<void *>(store_.get()), 0, sizeof(StoreListTable));  // a new table
  store_->entries[5].existsInList = 1;
  store_->entries[5].msgDest = a;
  store_->count = 10;
  EXPECT_EQ(findStoreListEntry(store_.get(), &a, &freeSlot), 5);
  EXPECT_EQ(freeSlot, 0);
}

}  // namespace
