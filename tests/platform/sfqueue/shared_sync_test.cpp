// The flusher's shared sync: many queues of one filesystem made durable by
// one syncfs, and what a queue does with appends that came after its mark.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/queue_store.h"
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

}  // namespace
