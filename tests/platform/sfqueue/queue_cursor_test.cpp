// The read-ahead cursor: records read ahead stay queued, in order, across
// segments; removals take them off the front and the cursor goes on.
#include "platform/sfqueue/queue_store.h"
#include "tests/platform/sfqueue/queue_fixture.h"

using sfqtest::make_record;
using sfqtest::Queue;
using sfqtest::QueueTest;

namespace {

// 1000-byte records: 64 fill a 64 KiB segment.
constexpr size_t kSize = 1000;

TEST_F(QueueTest, CursorReadsAheadAcrossSegmentsAndLeavesTheHead) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  for (uint32_t i = 0; i < 150; ++i) ASSERT_EQ(q.append(make_record(i, kSize)), 0);
  ASSERT_GE(segments().size(), 3u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(q.next(), make_record(i, kSize)) << i;
  EXPECT_EQ(q.count(), 150) << "reading ahead removes nothing";
  EXPECT_EQ(q.peek(), make_record(0, kSize)) << "the head stays";
  // Removals take the front; the cursor goes on where it was.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(q.reader->Remove(), 0);
  EXPECT_EQ(q.peek(), make_record(70, kSize));
  for (uint32_t i = 100; i < 150; ++i) ASSERT_EQ(q.next(), make_record(i, kSize)) << i;
  int32_t rc = -1;
  EXPECT_EQ(q.next(&rc), "");
  EXPECT_EQ(rc, 0);
  // What is appended after the cursor reached the end comes next.
  ASSERT_EQ(q.append(make_record(150, kSize)), 0);
  EXPECT_EQ(q.next(), make_record(150, kSize));
  // Rewind: from the head again.
  ASSERT_EQ(q.reader->Rewind(), 0);
  EXPECT_EQ(q.next(), make_record(70, kSize));
  EXPECT_EQ(q.count(), 81);
  // Removals through the cursor are durable like any: a reopen starts at
  // the first record not removed.
  q.close();
  Queue again;
  ASSERT_EQ(again.open(dir_), 0);
  EXPECT_EQ(again.count(), 81);
  EXPECT_EQ(again.next(), make_record(70, kSize));
}

// A sender holding a window reads every record once, in order, while
// records keep coming, and leaves the queue empty.
TEST_F(QueueTest, WindowDrainWhileAppendingTakesEveryRecordOnce) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  uint32_t appended = 0;
  std::vector<std::string> got;
  size_t held = 0;
  for (int step = 0; step < 100000 && (appended < 300 || held > 0 || q.count() > 0); ++step) {
    if (appended < 300 && step % 3 == 0) {
      ASSERT_EQ(q.append(make_record(appended++, kSize)), 0);
    }
    if (held < 16) {
      std::string r = q.next();
      if (!r.empty()) {
        got.push_back(r);
        ++held;
        continue;
      }
    }
    if (held > 0) {
      ASSERT_EQ(q.reader->Remove(), 0);
      --held;
    }
  }
  ASSERT_EQ(got.size(), 300u);
  for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(got[i], make_record(i, kSize)) << i;
  EXPECT_EQ(q.count(), 0);
}

// Emptying the queue forgets the cursor: the next record it gives is the
// first appended afterwards. Reading the head beside the cursor and
// removing more than it gave starts it at the head.
TEST_F(QueueTest, DeleteAndRemovalsPastTheCursorStartItAtTheHead) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(q.append(make_record(i, kSize)), 0);
  ASSERT_EQ(q.next(), make_record(0, kSize));
  ASSERT_EQ(q.next(), make_record(1, kSize));
  ASSERT_EQ(q.reader->Delete(), 0);
  ASSERT_EQ(q.append(make_record(50, kSize)), 0);
  EXPECT_EQ(q.next(), make_record(50, kSize));
  EXPECT_EQ(q.next(), "");

  for (uint32_t i = 51; i < 55; ++i) ASSERT_EQ(q.append(make_record(i, kSize)), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.reader->Remove(), 0);  // 50 (given), 51, 52
  EXPECT_EQ(q.next(), make_record(53, kSize));
}

// Removing a window of records in one step: across segments, the
// cursor going on after them, durable like single removals, and no more
// than the queue holds.
TEST_F(QueueTest, RemoveManyTakesTheWindowInOneStep) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  for (uint32_t i = 0; i < 150; ++i) ASSERT_EQ(q.append(make_record(i, kSize)), 0);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(q.next(), make_record(i, kSize));
  int32_t removed = -1;
  ASSERT_EQ(q.reader->RemoveMany(90, &removed), 0);  // past the first segment
  EXPECT_EQ(removed, 90);
  EXPECT_EQ(q.count(), 60);
  EXPECT_EQ(q.peek(), make_record(90, kSize));
  EXPECT_EQ(q.next(), make_record(100, kSize));
  q.close();
  Queue again;
  ASSERT_EQ(again.open(dir_), 0);
  EXPECT_EQ(again.count(), 60);
  EXPECT_EQ(again.peek(), make_record(90, kSize));
  EXPECT_EQ(again.reader->RemoveMany(100, &removed), sfq::SFQ_S_FALSE) << "only 60 were there";
  EXPECT_EQ(removed, 60);
  EXPECT_EQ(again.count(), 0);
  again.close();
  Queue empty;
  ASSERT_EQ(empty.open(dir_), 0);
  EXPECT_EQ(empty.count(), 0) << "the last head written holds";
}

TEST_F(QueueTest, CursorIntoTooSmallBufferKeepsItsPlace) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  ASSERT_EQ(q.append(make_record(0, 10)), 0);
  ASSERT_EQ(q.append(make_record(1, 5000)), 0);
  ASSERT_EQ(q.next(), make_record(0, 10));
  std::string small(100, '\0');
  int32_t len = 0;
  EXPECT_LT(q.reader->ReadNext(static_cast<int32_t>(small.size()), small.data(), &len), 0);
  EXPECT_EQ(len, 5000) << "the size it needs";
  EXPECT_EQ(q.next(), make_record(1, 5000)) << "given again with room for it";
}

}  // namespace
