// The receive queue: the shares of its kinds, the order it hands messages
// out in, and the line for a message it drops (the sender's name escaped:
// one line, whatever it holds). And the limit on refusal lines.
#include "platform/tavro/receive_queue.h"
#include "platform/tavro/reject_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"
#include "tests/support/log_capture.h"

namespace {

using tavro::wire::Kind;

class HeldDelivery : public tavro::Delivery {
 public:
  HeldDelivery(const char *node, const char *service, uint32_t number = 0)
      : bytes_(TAVRO_HDR_SIZE, 0) {
    std::strncpy(bytes_.data() + TAVRO_OFF_MSGSRC, node, TAVRO_NAME_LEN);
    std::strncpy(bytes_.data() + TAVRO_OFF_MSGSRC + TAVRO_NAME_LEN, service, TAVRO_NAME_LEN);
    std::memcpy(bytes_.data() + TAVRO_OFF_TRANSNUM, &number, sizeof number);
  }
  char *data() override { return bytes_.data(); }
  size_t size() const override { return bytes_.size(); }
  void ack() override {}
  void refuse(const char *) override {}

 private:
  std::vector<char> bytes_;
};

// Pushes one numbered message of kind; true when it was queued.
bool push(tavro::ReceiveQueue &q, Kind kind, uint32_t number) {
  auto d = std::make_unique<HeldDelivery>("n", "S", number);
  return q.push(std::move(d), 0, kind) == nullptr;
}

uint32_t pop_number(tavro::ReceiveQueue &q) {
  std::unique_ptr<tavro::Delivery> d = q.pop(0);
  if (!d) return 0;
  uint32_t n;
  std::memcpy(&n, d->data() + TAVRO_OFF_TRANSNUM, sizeof n);
  return n;
}

// A flood of one kind fills only what the other kinds' shares leave: the
// replies and the control keep their slots, and take the free ones too.
TEST(ReceiveQueue, AFloodOfOneKindLeavesTheOtherKindsTheirShares) {
  tavro::ReceiveQueue q;
  q.open(10, {0, 3, 1});  // requests, replies, control
  int requests = 0;
  while (push(q, Kind::kRequest, 1)) ++requests;
  EXPECT_EQ(requests, 6);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(push(q, Kind::kReply, 2)) << i;
  EXPECT_FALSE(push(q, Kind::kReply, 2)) << "the control share is not the replies'";
  EXPECT_TRUE(push(q, Kind::kControl, 3));
  EXPECT_FALSE(push(q, Kind::kControl, 3)) << "the queue is full";
  EXPECT_EQ(q.size(), 10u);

  tavro::ReceiveQueue empty;
  empty.open(10, {0, 3, 1});
  int replies = 0;
  while (push(empty, Kind::kReply, 1)) ++replies;
  EXPECT_EQ(replies, 9) << "replies may take the shared slots, never the control share";
  EXPECT_FALSE(push(empty, Kind::kRequest, 1));
  EXPECT_TRUE(push(empty, Kind::kControl, 1));
}

TEST(ReceiveQueue, SharesAreCutToLeaveOneSlotAndTinyQueuesStillWork) {
  struct Case {
    size_t capacity;
    size_t reserved[3];
    int requests;  // how many requests an empty queue takes
  } cases[] = {
      {1, {0, 5, 5}, 1},
      {2, {0, 0, 0}, 2},
      {4, {0, 4, 4}, 1},
      {1024, {0, 256, 16}, 752},
  };
  for (const Case &c : cases) {
    tavro::ReceiveQueue q;
    q.open(c.capacity, c.reserved);
    int n = 0;
    while (n < 2000 && push(q, Kind::kRequest, 1)) ++n;
    EXPECT_EQ(n, c.requests) << c.capacity;
  }
}

// Each kind keeps its order; the kinds take turns, so a reply queued
// behind a burst of requests is handed out second, not last.
TEST(ReceiveQueue, KindsTakeTurnsAndEachKeepsItsOrder) {
  tavro::ReceiveQueue q;
  q.open(100);
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(push(q, Kind::kRequest, i));
  ASSERT_TRUE(push(q, Kind::kReply, 101));
  ASSERT_TRUE(push(q, Kind::kReply, 102));
  ASSERT_TRUE(push(q, Kind::kControl, 201));
  std::vector<uint32_t> order;
  while (uint32_t n = pop_number(q)) order.push_back(n);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 101, 201, 2, 102, 3, 4, 5}));
  EXPECT_EQ(q.size(), 0u);
}

TEST(RejectLog, OneLinePerSenderAPeriodThenTheCountLeftOut) {
  tavro::RejectLog log(2);
  EXPECT_EQ(log.line("a/A", "first", 1000, 100), "first");
  EXPECT_EQ(log.line("a/A", "second", 1050, 100), "");
  EXPECT_EQ(log.line("a/A", "third", 1099, 100), "");
  EXPECT_EQ(log.line("b/B", "other sender", 1099, 100), "other sender") << "its own limit";
  EXPECT_EQ(log.line("a/A", "fourth", 1100, 100),
            "fourth (2 more refused from a/A since the last line)");
  EXPECT_EQ(log.line("a/A", "fifth", 1300, 100), "fifth") << "nothing left out since";
  // A full table: names never seen share one line a period.
  EXPECT_EQ(log.line("c/C", "c", 1301, 100), "c") << "b/B fell quiet and was forgotten";
  EXPECT_EQ(log.line("d/D", "d", 1302, 100), "d");
  EXPECT_EQ(log.line("e/E", "e", 1303, 100), "");
  EXPECT_EQ(log.line("f/F", "f", 1350, 100), "");
  EXPECT_EQ(log.line("a/A", "a", 1390, 100), "");
  EXPECT_EQ(log.line("c/C", "c", 1395, 100), "");
  EXPECT_EQ(log.line("g/G", "g", 1402, 100),
            "g (2 more refused from (other senders) since the last line)");
  EXPECT_EQ(log.line("a/A", "every", 1403, 0), "every (1 more refused from a/A since the last line)") << "period 0 writes every line";
}

TEST(ReceiveQueue, DroppedMessageNamesItsSenderEscaped) {
  LogCapture log;
  tavro::ReceiveQueue queue;
  queue.open(4);
  // Its sender stopped waiting long ago: the pop drops it.
  ASSERT_EQ(queue.push(std::make_unique<HeldDelivery>("EVIL\nMSG [X] forged\x1b[2J", "S\r\\"), 1,
                       Kind::kReply),
            nullptr);
  EXPECT_EQ(queue.pop(0), nullptr);
  EXPECT_EQ(queue.dropped(), 1u);
  std::vector<LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_NE(lines[0].text.find("message from EVIL\\x0AMSG [X] forged\\x1B[2J/S\\x0D\\x5C "),
            std::string::npos)
      << lines[0].text;
  std::string text = lines[0].text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (unsigned char c : text) EXPECT_GE(c, 0x20) << text;
  queue.close();
}

// Every push turned away as kFull counts, a kind held off by the other
// kinds' shares too; a closed queue's refusal is for another reason.
TEST(ReceiveQueue, CountsTheRefusalsOfAFullQueue) {
  tavro::ReceiveQueue q;
  EXPECT_FALSE(push(q, Kind::kRequest, 1)) << "not open";
  EXPECT_EQ(q.refused_full(), 0u);
  q.open(3, {0, 1, 0});  // one slot kept for replies
  EXPECT_TRUE(push(q, Kind::kRequest, 1));
  EXPECT_TRUE(push(q, Kind::kRequest, 2));
  EXPECT_FALSE(push(q, Kind::kRequest, 3)) << "the replies' share";
  EXPECT_EQ(q.refused_full(), 1u);
  EXPECT_TRUE(push(q, Kind::kReply, 4));
  EXPECT_FALSE(push(q, Kind::kReply, 5));
  EXPECT_FALSE(push(q, Kind::kControl, 6));
  EXPECT_EQ(q.refused_full(), 3u);
  EXPECT_EQ(pop_number(q), 1u);
  EXPECT_TRUE(push(q, Kind::kRequest, 7)) << "room again";
  EXPECT_EQ(q.refused_full(), 3u);
  q.close();
  EXPECT_FALSE(push(q, Kind::kRequest, 8));
  EXPECT_EQ(q.refused_full(), 3u);
}

}  // namespace
