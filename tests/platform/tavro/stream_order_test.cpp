// The receiving side's verdicts on arriving stream messages, and what it
// sends back, without a transport.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/tavro/stream_order.h"
#include "platform/tavro/tavro.h"
#include "tests/support/wait_for.h"

namespace {

using tavro::StreamOrder;
using Verdict = StreamOrder::Verdict;

// The defaults describe a sender that has seen nothing acknowledged and has an empty owner, so
// tests that leave the owner out tell streams apart by id alone.
tavro::wire::StreamTag Tag(const std::string &id, uint64_t seq, uint64_t acked = 0,
                           const std::string &owner = "") {
  return tavro::wire::StreamTag{id, seq, acked, owner};
}

class Order : public ::testing::Test {
 protected:
  void SetUp() override {
    order_.open(
        [this](const std::string &reply, const std::string &payload) {
          // Acknowledgements held back for a short idle can arrive while the test is waiting, so
          // the list is written and read under the lock.
          std::lock_guard<std::mutex> lock(mu_);
          sent_.push_back(reply + " " + payload);
        },
        max_streams_);
  }
  Verdict admit(const std::string &id, uint64_t seq, uint64_t acked,
                const std::string &reply = "r.0") {
    return order_.admit(Tag(id, seq, acked), reply);
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Read by SetUp when it opens order_, so a test that changes it must close order_ and call SetUp
  // again.
  size_t max_streams_ = 16;
  StreamOrder order_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(Order, OnlyTheExpectedSequenceIsTaken) {
  const std::string gap = "r.0 TAVRO-SNAK 3 " + std::to_string(TAVRO_E_GAP);
  struct Step {
    uint64_t seq, acked;
    const char *reply;
    Verdict want;
    // Everything sent since the test began, not just this step's answer. A step that repeats the
    // previous list therefore asserts silence. Going from r.0 to r.1 stands for the sender's next
    // round, in which the same gap is refused afresh.
    std::vector<std::string> sent_after;
  } steps[] = {
      {1, 0, "r.0", Verdict::kTake, {}},
      {2, 0, "r.0", Verdict::kTake, {}},
      {2, 0, "r.0", Verdict::kDuplicate, {}},  // queued, not yet taken: no answer
      {4, 0, "r.0", Verdict::kGap, {gap}},
      {5, 0, "r.0", Verdict::kGap, {gap}},     // refused once per round
      {5, 0, "r.1", Verdict::kGap, {gap, "r.1 TAVRO-SNAK 3 " + std::to_string(TAVRO_E_GAP)}},
      {3, 0, "r.1", Verdict::kTake, {gap, "r.1 TAVRO-SNAK 3 " + std::to_string(TAVRO_E_GAP)}},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(admit("a", s.seq, s.acked, s.reply), s.want) << "sequence " << s.seq;
    EXPECT_EQ(sent(), s.sent_after) << "sequence " << s.seq;
  }
}

TEST_F(Order, ADuplicateOfWhatWasAcknowledgedIsAcknowledgedAgain) {
  ASSERT_EQ(admit("a", 1, 0), Verdict::kTake);
  ASSERT_EQ(admit("a", 2, 0), Verdict::kTake);
  // Without the batch end this acknowledgement may wait. The next call ends the batch, and its
  // SACK 2 covers both sequences.
  order_.taken(Tag("a", 1), "r.0", false);
  order_.taken(Tag("a", 2), "r.0", true);  // the end of a batch goes at once
  ASSERT_FALSE(sent().empty());
  EXPECT_EQ(sent().back(), "r.0 TAVRO-SACK 2");
  EXPECT_EQ(admit("a", 1, 0, "r.1"), Verdict::kDuplicate);
  // The answer names the highest sequence acknowledged, 2, although the duplicate was 1, and goes
  // to the newer reply subject.
  EXPECT_EQ(sent().back(), "r.1 TAVRO-SACK 2");
}

TEST_F(Order, AcknowledgementsOfABusyReceiverGoOutAfterAShortIdle) {
  for (uint64_t s = 1; s <= 3; ++s) ASSERT_EQ(admit("a", s, 0), Verdict::kTake);
  for (uint64_t s = 1; s <= 3; ++s) order_.taken(Tag("a", s), "r.0", false);
  ASSERT_TRUE(WaitFor([&] { return !sent().empty(); }));
  // No call ended a batch, so the idle has to send this. The last line must reach 3, however many
  // went before it.
  EXPECT_EQ(sent().back(), "r.0 TAVRO-SACK 3");
}

// An unknown stream expects acked + 1: with 7 acknowledged, 8 is taken, while 9 is refused with a
// SNAK naming 8.
TEST_F(Order, AnUnknownStreamStartsAfterWhatItsSenderSawAcknowledged) {
  EXPECT_EQ(admit("new", 1, 0), Verdict::kTake);
  EXPECT_EQ(admit("restarted", 8, 7), Verdict::kTake);
  EXPECT_EQ(admit("lost_first", 9, 7), Verdict::kGap) << "8 may be missing";
  EXPECT_EQ(sent().back(), "r.0 TAVRO-SNAK 8 " + std::to_string(TAVRO_E_GAP));
}

TEST_F(Order, AMessageTheQueueRefusedIsExpectedAgain) {
  ASSERT_EQ(admit("a", 1, 0), Verdict::kTake);
  tavro::wire::StreamTag t{"a", 2, 0};
  ASSERT_EQ(order_.admit(t, "r.0"), Verdict::kTake);
  // Admitting 2 had already moved the expectation to 3; this call moves it back. That is why 3 is
  // then a gap and 2 is taken in the next round.
  order_.not_queued(t, "r.0", TAVRO_E_RECEIVER_FULL);
  EXPECT_EQ(sent().back(), "r.0 TAVRO-SNAK 2 " + std::to_string(TAVRO_E_RECEIVER_FULL));
  EXPECT_EQ(admit("a", 3, 0), Verdict::kGap);
  EXPECT_EQ(sent().size(), 1u) << "the gap behind a refusal is not refused again";
  EXPECT_EQ(admit("a", 2, 0, "r.1"), Verdict::kTake);
}

TEST_F(Order, AForgottenStreamTakesUpWhereItsSenderSays) {
  order_.close();
  max_streams_ = 1;
  SetUp();
  ASSERT_EQ(admit("a", 1, 0), Verdict::kTake);
  ASSERT_EQ(admit("b", 1, 0), Verdict::kTake);  // "a" is forgotten
  // The stream's earlier state is gone, so acked = 1 sets the expectation to 2: sequence 3 is a
  // gap, and 2 is then taken.
  EXPECT_EQ(admit("a", 3, 1), Verdict::kGap) << "2 may be missing";
  EXPECT_EQ(admit("a", 2, 1, "r.1"), Verdict::kTake);
}

// Whoever copies a stream's id but is another owner (another subject kind
// or inbox) opens a stream of its own: a forged jump of
// Tavro-Acked moves nothing of the real one, and what it is acknowledged
// goes to its own inbox.
TEST_F(Order, AnotherOwnerOfTheSameIdTouchesNothing) {
  const std::string gateway = "2_INBOX.gw";
  for (uint64_t s = 1; s <= 3; ++s)
    ASSERT_EQ(order_.admit(Tag("a", s, 0, gateway), "_INBOX.gw.0"), Verdict::kTake);
  // Each stranger differs from the gateway in one part of the owner, the leading digit or the
  // inbox, so both parts must count.
  for (const std::string &stranger :
       {std::string("1_INBOX.gw"), std::string("2_INBOX.evil")}) {
    SCOPED_TRACE(stranger);
    // Taken because the stranger's own new stream starts at 40 + 1. Had it reached the gateway's
    // stream, sequence 4 below would no longer be the expected one.
    EXPECT_EQ(order_.admit(Tag("a", 41, 40, stranger), "x.0"), Verdict::kTake);
    order_.taken(Tag("a", 41, 40, stranger), "x.0", true);
  }
  order_.taken(Tag("a", 3, 0, gateway), "_INBOX.gw.0", true);
  EXPECT_EQ(order_.admit(Tag("a", 4, 3, gateway), "_INBOX.gw.0"), Verdict::kTake)
      << "the gateway's stream still expects 4";
  EXPECT_EQ(order_.admit(Tag("a", 2, 0, gateway), "_INBOX.gw.0"), Verdict::kDuplicate);
  for (const std::string &line : sent()) {
    if (line.rfind("_INBOX.gw", 0) == 0) {
      // Sequence 4 was admitted but never reported as taken, so 3 stays the highest
      // acknowledgement, also in the answer to the duplicate. A 41 here would mean that the
      // streams had mixed.
      EXPECT_EQ(line, "_INBOX.gw.0 TAVRO-SACK 3");
    }
  }
}

}  // namespace
