// Streams over the in-process transport, which higher layers test with:
// to the registered service of the process and to captured destinations,
// and the deferred acknowledgement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/tavro/tavro_test.h"
#include "tests/platform/tavro/frames.h"
#include "tests/platform/tavro/stream_driver.h"
#include "tests/support/scoped_env.h"

namespace {

// Runs streams inside one process: the fixture registers the service ME_ST on the loopback
// transport, and the tests send numbered frames, take them by hand and poll how far they are
// acknowledged. Frames to self_ come out of receive(), while those to another address are captured
// and fetched with tavro_test_take_sent. Unless acknowledgement is deferred, a message counts as
// taken only at the receive after the one that returned it, so the order of receives and polls
// matters in these tests. The loopback is controlled through free functions without a handle, so
// it is reset both before and after a test.
class LoopbackStreams : public ::testing::Test {
 protected:
  ScopedEnv env_;  // put back as it was when the test ends
  void SetUp() override {
    env_.Set("TAVRO_NODE", "lbnode");
    tavro_test_use_loopback();
    tavro_test_reset_loopback();
    StatusBlock b;
    TAVRO_SERVER_INIT(4, "ME_ST", &self_, &b);
    // Status code -1 means success. A fatal failure in SetUp keeps the test body from running,
    // though TearDown still runs.
    ASSERT_EQ(code_of(b), -1);
  }
  void TearDown() override {
    StatusBlock b;
    // Runs even when an ASSERT ended the test early, so tests need not close the stream
    // themselves. The pointer is null if none was opened.
    if (stream_) TAVRO_STREAM_CLOSE(stream_, &b);
    tavro_test_reset_loopback();
  }
  void open(const ServiceAddress &dest, int32_t window) {
    StatusBlock b;
    // The 30 is a time-out in tenths of a second, so 3 seconds.
    TAVRO_STREAM_OPEN(&dest, window, 30, &stream_, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  uint64_t send(std::vector<char> &f, int32_t *code) {
    StatusBlock b;
    // Stays 0 when the send is refused. Sequences start at 1, so a caller can tell the two apart.
    uint64_t seq = 0;
    TAVRO_STREAM_SEND(stream_, f.data(), &seq, &b);
    *code = code_of(b);
    return seq;
  }
  // Receives one message, returning its transaction number (0: none).
  uint32_t receive() {
    StatusBlock b;
    char *msg = nullptr;
    // A wait of 0 returns at once when nothing is queued. Even such an empty call matters: it lets
    // go of the message handed out before, which is how the tests get the last one acknowledged.
    return TAVRO_SERVER_RECEIVE(0, &msg, &b) > 0 ? transnum_of(msg) : 0;
  }
  ServiceAddress self_{};
  TavroStream *stream_ = nullptr;
};

TEST_F(LoopbackStreams, ToItselfInOrderAcknowledgedAtTheNextReceive) {
  open(self_, 8);
  std::vector<std::vector<char>> msgs;
  for (uint32_t i = 1; i <= 3; ++i) msgs.push_back(make_frame("lbnode", "ME_ST", 20, i));
  int32_t code = 0;
  for (uint64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(send(msgs[i - 1], &code), i);
    EXPECT_EQ(code, -1);
  }
  // The 9s are values no correct poll gives here, so an output left unwritten fails the checks for
  // 0.
  uint64_t acked = 9, failed = 9;
  int32_t why = 9;
  StatusBlock b;
  TAVRO_STREAM_POLL(stream_, 0, &acked, &failed, &why, &b);
  EXPECT_EQ(acked, 0u) << "nothing is acknowledged before the application took it";
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(receive(), 1u);
  EXPECT_EQ(receive(), 2u);
  // Two receives have run: the second released message 1, while message 2 is still held. Hence 1
  // and not 2.
  TAVRO_STREAM_POLL(stream_, 1000, &acked, &failed, &why, &b);
  EXPECT_EQ(acked, 1u) << "the held message is acknowledged at the next receive";
  EXPECT_EQ(receive(), 3u);
  // Nothing is left to take, but this call releases message 3. Without it the wait below would
  // stop at 2.
  EXPECT_EQ(receive(), 0u);
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 10, &acked, &failed, &why, &b);
    return acked == 3;
  }));
  EXPECT_EQ(tavro::rd32(msgs[0].data() + TAVRO_OFF_TIMEOUT), 0u) << "the stream leaves the bytes";
}

TEST_F(LoopbackStreams, ToACapturedDestinationAcknowledgedAtOnceAndFailuresGoBack) {
  ServiceAddress far = MakeAddress("far", "CLIENT");
  // Six messages pass through a window of 4 and nobody calls receive, so the run can only finish
  // if captured messages are acknowledged on their own.
  open(far, 4);
  std::vector<std::vector<char>> msgs;
  for (uint32_t i = 1; i <= 6; ++i) msgs.push_back(make_frame("far", "CLIENT", 0, i));
  // Must be set before the sending starts. It makes one send fail, which is why exactly one
  // failure is expected in the run.
  tavro_test_fail_sends(1, TAVRO_E_DISCONNECTED);
  StreamRun run;
  ASSERT_TRUE(SendAll(stream_, msgs, &run));
  EXPECT_EQ(run.failures, std::vector<int32_t>{TAVRO_E_DISCONNECTED});
  char *got = nullptr;
  for (uint32_t i = 1; i <= 6; ++i) {
    ASSERT_GT(tavro_test_take_sent(&got), 0) << "message " << i;
    EXPECT_EQ(transnum_of(got), i);
    // The caller owns each captured message and frees it.
    std::free(got);
  }
  // A message sent twice by the go-back would still be waiting here.
  EXPECT_EQ(tavro_test_take_sent(&got), 0);
}

TEST_F(LoopbackStreams, TheWindowBoundsWhatIsInFlightAndResetChecksItsSequence) {
  open(self_, 2);
  auto f = make_frame("lbnode", "ME_ST", 0, 1);
  int32_t code = 0;
  send(f, &code);
  send(f, &code);
  // Nothing has been received, so sequences 1 and 2 fill the window of 2. The refused send uses up
  // no sequence.
  EXPECT_EQ(send(f, &code), 0u);
  EXPECT_EQ(code, TAVRO_E_WINDOW_FULL);
  StatusBlock b;
  // With 1 and 2 sent, the next unsent sequence is 3, the highest a reset may name.
  TAVRO_STREAM_RESET(stream_, 4, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG) << "beyond the next unsent sequence";
  TAVRO_STREAM_RESET(stream_, 0, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
  TAVRO_STREAM_SEND(nullptr, f.data(), nullptr, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
  ServiceAddress none{};
  TavroStream *s = nullptr;
  TAVRO_STREAM_OPEN(&none, 4, 30, &s, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
  EXPECT_EQ(s, nullptr);
}

// Going back below what the receiver has taken: those sequences are given
// out again without being sent, and the window counts only what is not
// acknowledged.
TEST_F(LoopbackStreams, AResetBelowWhatWasTakenSendsOnlyWhatIsMissing) {
  open(self_, 2);
  std::vector<std::vector<char>> msgs;
  for (uint32_t i = 1; i <= 3; ++i) msgs.push_back(make_frame("lbnode", "ME_ST", 0, i));
  int32_t code = 0;
  send(msgs[0], &code);
  send(msgs[1], &code);
  EXPECT_EQ(receive(), 1u);
  EXPECT_EQ(receive(), 2u);
  EXPECT_EQ(receive(), 0u);  // both acknowledged; the stream has not seen it yet
  StatusBlock b;
  TAVRO_STREAM_RESET(stream_, 1, &b);
  ASSERT_EQ(code_of(b), -1);
  // Had 1 and 2 counted again, they would fill the window of 2 and sequence 3 would be refused as
  // window full.
  for (uint64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(send(msgs[i - 1], &code), i);
    EXPECT_EQ(code, -1) << "sequence " << i;
  }
  EXPECT_EQ(receive(), 3u);
  EXPECT_EQ(receive(), 0u) << "1 and 2 were not sent again";
}

TEST_F(LoopbackStreams, DeferredAcknowledgementWaitsForAckUpto) {
  StatusBlock b;
  TAVRO_SERVER_DEFER_ACK(1, &b);
  ASSERT_EQ(code_of(b), -1);
  open(self_, 8);
  std::vector<std::vector<char>> msgs;
  for (uint32_t i = 1; i <= 3; ++i) msgs.push_back(make_frame("lbnode", "ME_ST", 0, i));
  int32_t code = 0;
  for (auto &m : msgs) send(m, &code);
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(receive(), 0u);
    // Read right after its own receive, because an empty receive sets the number back to 0, as
    // checked below.
    numbers.push_back(TAVRO_SERVER_RECEIVE_NUMBER());
  }
  EXPECT_EQ(receive(), 0u);
  EXPECT_EQ(TAVRO_SERVER_RECEIVE_NUMBER(), 0u);
  uint64_t acked = 9;
  // Without deferral, the four receives above would have brought this to 3.
  TAVRO_STREAM_POLL(stream_, 20, &acked, nullptr, nullptr, &b);
  EXPECT_EQ(acked, 0u) << "receiving no longer acknowledges";
  // Acknowledges up to and including the second message taken, so 1 and 2 count and 3 keeps
  // waiting.
  TAVRO_SERVER_ACK_UPTO(numbers[1], &b);
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 10, &acked, nullptr, nullptr, &b);
    return acked == 2;
  }));
  TAVRO_SERVER_DEFER_ACK(0, &b);
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 10, &acked, nullptr, nullptr, &b);
    return acked == 3;
  })) << "turning deferral off acknowledges what waits";
}

// Turning deferral off acknowledges what waits; turned on again, it holds
// back the next message as it did the first.
TEST_F(LoopbackStreams, DeferralTurnedOnAgainHoldsBackAgain) {
  StatusBlock b;
  TAVRO_SERVER_DEFER_ACK(1, &b);
  open(self_, 8);
  auto first = make_frame("lbnode", "ME_ST", 0, 1), second = make_frame("lbnode", "ME_ST", 0, 2);
  int32_t code = 0;
  send(first, &code);
  ASSERT_EQ(receive(), 1u);
  // Moves past message 1, which is now held back by deferral alone and no longer by being the
  // current message.
  EXPECT_EQ(receive(), 0u);
  TAVRO_SERVER_DEFER_ACK(0, &b);
  uint64_t acked = 0;
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 10, &acked, nullptr, nullptr, &b);
    return acked == 1;
  }));
  TAVRO_SERVER_DEFER_ACK(1, &b);
  send(second, &code);
  ASSERT_EQ(receive(), 2u);
  // Taken before the empty receive below, which would turn it into 0.
  uint64_t number = TAVRO_SERVER_RECEIVE_NUMBER();
  EXPECT_EQ(receive(), 0u);
  TAVRO_STREAM_POLL(stream_, 20, &acked, nullptr, nullptr, &b);
  EXPECT_EQ(acked, 1u) << "the second waits for its acknowledgement";
  TAVRO_SERVER_ACK_UPTO(number, &b);
  EXPECT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 10, &acked, nullptr, nullptr, &b);
    return acked == 2;
  }));
  TAVRO_SERVER_DEFER_ACK(0, &b);
}

TEST_F(LoopbackStreams, AMessageAcknowledgedWhileHeldIsAcknowledgedWhenReleased) {
  StatusBlock b;
  TAVRO_SERVER_DEFER_ACK(1, &b);
  open(self_, 8);
  auto f = make_frame("lbnode", "ME_ST", 0, 1);
  int32_t code = 0;
  send(f, &code);
  ASSERT_EQ(receive(), 1u);
  // The message is still the current one, so this acknowledgement cannot take effect yet. It has
  // to be remembered until the next receive releases the message, since no second call follows.
  TAVRO_SERVER_ACK_UPTO(TAVRO_SERVER_RECEIVE_NUMBER(), &b);
  EXPECT_EQ(receive(), 0u);
  uint64_t acked = 0;
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 10, &acked, nullptr, nullptr, &b);
    return acked == 1;
  }));
}

}  // namespace
