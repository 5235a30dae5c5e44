// The oldest record's first bytes, read for figures: they follow the head
// through removals and across segment files, and reading them moves
// nothing.
#include <string>

#include "tests/platform/sfqueue/queue_fixture.h"

namespace sfqtest {
namespace {

class OldestPrefix : public QueueTest {
 protected:
  // The first n bytes of the oldest record; "" when the queue is empty.
  std::string prefix(Queue &q, int32_t n, int32_t *rc = nullptr) {
    std::string buf(static_cast<size_t>(n), '\0');
    int32_t length = -1;
    int32_t r = q.admin->OldestPrefix(n, buf.data(), &length);
    if (rc) *rc = r;
    buf.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return buf;
  }
};

TEST_F(OldestPrefix, FollowsTheHeadAcrossSegmentsAndMovesNothing) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  int32_t rc = -1;
  EXPECT_EQ(prefix(q, 4, &rc), "");
  EXPECT_EQ(rc, 0) << "an empty queue is no failure";
  // 64 KiB segments: 3000-byte records fill about twenty per segment.
  for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(q.append(make_record(i, 3000)), 0);
  ASSERT_GT(segments().size(), 2u);
  for (uint32_t i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    std::string expected = make_record(i, 3000);
    ASSERT_EQ(prefix(q, 4), expected.substr(0, 4));
    ASSERT_EQ(prefix(q, 4), expected.substr(0, 4)) << "a second look sees the same record";
    ASSERT_EQ(q.count(), static_cast<int32_t>(60 - i));
    ASSERT_EQ(q.peek(), expected);
    ASSERT_EQ(q.reader->Remove(), 0);
  }
  EXPECT_EQ(prefix(q, 4), "");
}

TEST_F(OldestPrefix, ShorterRecordAndArguments) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  ASSERT_EQ(q.append("abc"), 0);
  EXPECT_EQ(prefix(q, 8), "abc") << "no more than the record holds";
  EXPECT_EQ(prefix(q, 2), "ab");
  char buf[4];
  int32_t length = 0;
  EXPECT_EQ(q.admin->OldestPrefix(0, buf, &length), sfq::SFQ_E_INVALIDARG);
  EXPECT_EQ(q.admin->OldestPrefix(4, nullptr, &length), sfq::SFQ_E_INVALIDARG);
  EXPECT_EQ(q.admin->OldestPrefix(4, buf, nullptr), sfq::SFQ_E_INVALIDARG);
}

}  // namespace
}  // namespace sfqtest
