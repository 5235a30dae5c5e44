// The flusher's shared sync: many queues of one filesystem made durable by
// one syncfs, and what a queue does with appends that came after its mark.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/queue_store.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/sfqueue/sfqueue_testing.h"
#include "platform/tavro/settings.h"
#include "tests/support/wait_for.h"

namespace {

class SharedSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sfqueue-shared.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TAVRO_QUEUE_SYNC", "batched", 1);
    ::setenv("TAVRO_QUEUE_SYNC_MS", "10", 1);
    ::setenv("TAVRO_QUEUE_MIN_FREE_MB", "0", 1);
    tavro::reload_settings();
  }
  void TearDown() override {
    queues_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    for (const char *v : {"TAVRO_QUEUE_SYNC", "TAVRO_QUEUE_SYNC_MS", "TAVRO_QUEUE_MIN_FREE_MB"})
      ::unsetenv(v);
    tavro::reload_settings();
  }
  std::shared_ptr<sfq::QueueStore> open(int i) {
    std::shared_ptr<sfq::QueueStore> q;
    EXPECT_EQ(sfq::QueueStore::open(root_ + "/TAVRO_STORE_N" + std::to_string(i) + ".S",
                                    sfq::options_from_settings(), &q),
              sfq::SFQ_OK);
    return q;
  }
  bool allSynced() {
    for (auto &q : queues_)
      if (q->figures().unsynced) return false;
    return true;
  }
  std::string root_;
  std::vector<std::shared_ptr<sfq::QueueStore>> queues_;
};

// More queues than one tick syncs one by one: the tick's syncfs covers
// them all, appends and head moves alike.
TEST_F(SharedSyncTest, ATickSyncsManyQueuesTogether) {
  for (int i = 0; i < 20; i++) queues_.push_back(open(i));
  for (auto &q : queues_) ASSERT_EQ(q->append("record", 6), sfq::SFQ_OK);
  EXPECT_TRUE(WaitFor([&] { return allSynced(); }));
  for (auto &q : queues_) ASSERT_EQ(q->remove(), sfq::SFQ_OK);
  EXPECT_TRUE(WaitFor([&] { return allSynced(); }));
  for (auto &q : queues_) EXPECT_EQ(q->figures().records, 0);
}

// A mark covers what was written when it was taken: what came after it
// stays unsynced, and a failed shared sync leaves the queue to sync alone.
TEST_F(SharedSyncTest, AppendsAfterTheMarkWaitAndAFailedSyncFallsBack) {
  auto q = open(0);
  ASSERT_EQ(q->append("first", 5), sfq::SFQ_OK);
  sfq::QueueStore::SyncMark mark;
  ASSERT_TRUE(q->begin_shared_sync(&mark));
  ASSERT_EQ(q->append("second", 6), sfq::SFQ_OK);
  EXPECT_EQ(q->end_shared_sync(mark, true), sfq::SFQ_OK);
  // The second append is not covered by the mark; the flusher takes it.
  EXPECT_TRUE(WaitFor([&] { return !q->figures().unsynced; }));

  ASSERT_EQ(q->append("third", 5), sfq::SFQ_OK);
  ASSERT_TRUE(q->begin_shared_sync(&mark));
  EXPECT_EQ(q->end_shared_sync(mark, false), sfq::SFQ_OK);
  EXPECT_FALSE(q->figures().unsynced);
  EXPECT_EQ(q->figures().records, 3);
}

// The every policy's group commit through the writers: many queues of one
// filesystem are all durable once SyncWriters returns, by one syncfs or,
// when that fails, by each queue's own sync; a foreign writer gets its own
// Sync.
class GroupSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sfqueue-group.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TAVRO_QUEUE_SYNC", "every", 1);
    ::setenv("TAVRO_QUEUE_MIN_FREE_MB", "0", 1);
    tavro::reload_settings();
  }
  void TearDown() override {
    sfq::fail_shared_syncs_for_testing(false);
    writers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    for (const char *v : {"TAVRO_QUEUE_SYNC", "TAVRO_QUEUE_MIN_FREE_MB"}) ::unsetenv(v);
    tavro::reload_settings();
  }
  std::string file(int i) { return root_ + "/TAVRO_STORE_N" + std::to_string(i) + ".S"; }
  void openWriters(int n) {
    for (int i = 0; i < n; i++) {
      void *object = nullptr;
      ASSERT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter,
                                           &object),
                sfq::SFQ_OK);
      writers_.emplace_back(static_cast<sfq::ISFQueueWriter *>(object));
      ASSERT_EQ(writers_.back()->Initialize("q", file(i), 1024, 1024, 0, "", "", "", 0),
                sfq::SFQ_OK);
    }
  }
  // Appends grouped to each writer; all of them wait for the sync after.
  void appendToAll() {
    for (size_t i = 0; i < writers_.size(); i++) {
      ASSERT_EQ(writers_[i]->AppendGrouped("record", 6), sfq::SFQ_OK);
      ASSERT_EQ(sfq::queue_unsynced_for_testing(file(static_cast<int>(i))), 1);
    }
  }
  int unsyncedCount() {
    int n = 0;
    for (size_t i = 0; i < writers_.size(); i++)
      n += sfq::queue_unsynced_for_testing(file(static_cast<int>(i))) != 0 ? 1 : 0;
    return n;
  }
  std::vector<sfq::ISFQueueWriter *> raw() {
    std::vector<sfq::ISFQueueWriter *> out;
    for (auto &w : writers_) out.push_back(w.get());
    return out;
  }
  std::string root_;
  std::vector<std::unique_ptr<sfq::ISFQueueWriter>> writers_;
};

struct CountingWriter : sfq::ISFQueueWriter {
  int32_t Initialize(const std::string &, const std::string &, int32_t, int32_t, int32_t,
                     const std::string &, const std::string &, const std::string &,
                     int32_t) override {
    return sfq::SFQ_OK;
  }
  int32_t Append(const void *, int32_t) override { return sfq::SFQ_OK; }
  int32_t Sync() override {
    ++syncs;
    return result;
  }
  int syncs = 0;
  int32_t result = sfq::SFQ_OK;
};

TEST_F(GroupSyncTest, EveryQueueOfTheGroupIsSyncedSharedOrAlone) {
  struct Case {
    const char *name;
    int queues;
    bool failShared;
  };
  const Case cases[] = {
      {"few queues, each its own sync", 3, false},
      {"many queues, one syncfs", 20, false},
      {"many queues, syncfs fails, each falls back", 20, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writers_.clear();
    openWriters(c.queues);
    sfq::fail_shared_syncs_for_testing(c.failShared);
    for (int round = 0; round < 2; round++) {
      appendToAll();
      std::vector<sfq::ISFQueueWriter *> w = raw();
      w.push_back(w.front());  // a queue noted twice is synced once, and well
      EXPECT_EQ(sfq::SyncWriters(w.data(), w.size()), sfq::SFQ_OK);
      EXPECT_EQ(unsyncedCount(), 0);
    }
  }
}

TEST_F(GroupSyncTest, AForeignWriterSyncsItselfAndItsFailureIsReported) {
  openWriters(10);
  appendToAll();
  CountingWriter foreign;
  foreign.result = sfq::SFQ_E_IO;
  std::vector<sfq::ISFQueueWriter *> w = raw();
  w.insert(w.begin() + 3, &foreign);
  EXPECT_EQ(sfq::SyncWriters(w.data(), w.size()), sfq::SFQ_E_IO);
  EXPECT_EQ(foreign.syncs, 1);
  EXPECT_EQ(unsyncedCount(), 0);  // the others synced all the same
}

}  // namespace
