// Peeks of a store queue that a locked read found empty answer without the
// queue lock; every change under the lock must make the next peek read again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "queues/queue_codes.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

class KnownEmpty : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSFQueuesForTest();
    ASSERT_TRUE(tmp_.Made());
    root_ = tmp_.Path();
    env_.Set("TAVRO_QUEUE_MIN_FREE_MB", "0");
    env_.Set("TAVRO_QUEUE_SYNC", "os");
    StatusBlock st;
    InitSFQueues(&st);
    buf_.resize(MAX_SF_MESSAGE_SIZE);
  }
  void TearDown() override {
    ResetSFQueuesForTest();
  }
  int32_t create(int32_t index, const std::string &name) {
    StatusBlock st;
    CreateSFQueue((root_ + "/" + name).c_str(), index, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE,
                  0, "", "", "", &st);
    return st.code[0];
  }
  int32_t enqueue(int32_t index, const std::string &rec) {
    StatusBlock st;
    EnqueueSFMessage(index, static_cast<int32_t>(rec.size()), rec.data(), &st);
    return st.code[0];
  }
  // The peeked record, "" for an empty queue, "!code" for a failure.
  std::string peek(int32_t index) {
    StatusBlock st;
    int32_t len = -1;
    PeekSFMessage(index, &len, buf_.data(), &st);
    if (tavro_failed(&st)) return "!" + std::to_string(st.code[0]);
    return std::string(buf_.data(), static_cast<size_t>(len));
  }
  TempDir tmp_{"sfempty"};
  ScopedEnv env_;
  std::string root_;
  std::vector<char> buf_;
};

TEST_F(KnownEmpty, EveryChangeIsSeenByTheNextPeek) {
  ASSERT_EQ(create(4, "TAVRO_STORE_N.A"), -1);
  EXPECT_EQ(peek(4), "");
  EXPECT_EQ(peek(4), "") << "an empty queue stays empty";
  ASSERT_EQ(enqueue(4, "tttt first"), -1);
  EXPECT_EQ(peek(4), "tttt first") << "an append after an empty peek";
  StatusBlock st;
  RemoveSFMessage(4, &st);
  EXPECT_EQ(peek(4), "");
  EXPECT_EQ(peek(5), "!" + std::to_string(kErrNoQueue)) << "an index without a queue still fails";

  // A queue made again for the index, over a directory with a record in it.
  ASSERT_EQ(create(6, "TAVRO_STORE_N.B"), -1);
  ASSERT_EQ(enqueue(6, "tttt kept"), -1);
  ResetSFQueuesForTest();
  ASSERT_EQ(create(4, "TAVRO_STORE_N.C"), -1);
  EXPECT_EQ(peek(4), "");
  ASSERT_EQ(create(4, "TAVRO_STORE_N.B"), -1);
  EXPECT_EQ(peek(4), "tttt kept") << "a replaced queue is read again";
}

// A reader in the way of the ForwardThread against the storing path: every
// appended record is read, in order, whatever the interleaving.
TEST_F(KnownEmpty, ConcurrentAppendsAreNeverMissed) {
  ASSERT_EQ(create(0, "TAVRO_STORE_N.T"), -1);
  constexpr int kRecords = 2000;
  std::atomic<int> appended{0};
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      std::string rec = "tttt" + std::to_string(i);
      if (enqueue(0, rec) != -1) break;
      appended.store(i + 1);
    }
  });
  std::vector<char> buf(MAX_SF_MESSAGE_SIZE);
  int next = 0;
  for (long spins = 0; next < kRecords && spins < 50000000; ++spins) {
    int before = appended.load();
    StatusBlock st;
    int32_t len = 0;
    PeekSFMessage(0, &len, buf.data(), &st);
    ASSERT_LE(st.code[0], 0);
    if (len == 0) {
      // Whatever was appended before this peek began must have been seen.
      ASSERT_GE(next, before) << "a record appended before the peek was missed";
      continue;
    }
    ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(len)), "tttt" + std::to_string(next));
    RemoveSFMessage(0, &st);
    ASSERT_LE(st.code[0], 0);
    ++next;
  }
  writer.join();
  EXPECT_EQ(next, kRecords);
}

}  // namespace
