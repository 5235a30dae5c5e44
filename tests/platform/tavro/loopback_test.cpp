// The in-process transport: what the Store Process's unit tests rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/tavro/tavro_test.h"
#include "tests/platform/tavro/frames.h"
#include "tests/support/scoped_env.h"

namespace {

class Loopback : public ::testing::Test {
 protected:
  ScopedEnv env_;  // put back as it was when the test ends
  void SetUp() override {
    env_.Set("TAVRO_NODE", "lbnode");
    tavro_test_use_loopback();
    tavro_test_reset_loopback();
    StatusBlock b;
    TAVRO_SERVER_INIT(4, "ME_ST", &self_, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  void TearDown() override {
    tavro_test_reset_loopback();
  }
  ServiceAddress self_{};
};

TEST_F(Loopback, InitWritesAddressAndRefusesTheSameNameTwice) {
  EXPECT_STREQ(self_.node, "lbnode");
  EXPECT_STREQ(self_.service, "ME_ST");
  EXPECT_STREQ(TAVRO_USR_GetApplicationID() + 32, "ME_ST");
  StatusBlock b;
  ServiceAddress again;
  // The first registration is still in force here, so the name clashes with our own. After the
  // exit below, TAKEN clashes with a peer instead, which shows that both sources are checked.
  TAVRO_SERVER_INIT(4, "ME_ST", &again, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NAME_IN_USE);
  TAVRO_SERVER_EXIT(&b);
  EXPECT_EQ(code_of(b), -1);
  tavro_test_add_peer("lbnode", "TAKEN");
  TAVRO_SERVER_INIT(4, "TAKEN", &again, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NAME_IN_USE);
}

// Threads whose calls follow each other without a pause (each receive
// holds the transport while it waits) do not hold TAVRO_SERVER_EXIT off:
// it ends the registration once the calls under way have returned, as a
// shutdown must while ForwardThreads keep sending.
TEST_F(Loopback, ExitIsNotHeldOffByCallsThatFollowEachOther) {
  std::atomic<bool> stop{false}, exited{false};
  std::atomic<int> running{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([&] {
      StatusBlock b;
      char *msg = nullptr;
      // Counted before the loop, so running reaching 4 says that the threads have started, not
      // that each is already inside a receive.
      running++;
      while (!stop) TAVRO_SERVER_RECEIVE(100, &msg, &b);
    });
  while (running < 4) std::this_thread::yield();
  StatusBlock b;
  std::thread exiting([&] {
    // This thread writes b and the test reads it only after the join, so the block needs no lock.
    TAVRO_SERVER_EXIT(&b);
    exited = true;
  });
  // Bounded: should the exit wait on, stopping the receivers lets it end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!exited && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(exited) << "the exit still waits while the receivers go on";
  // Set before either join: if the exit is still waiting, the receivers must stop first, or the
  // test would hang instead of failing.
  stop = true;
  exiting.join();
  for (std::thread &t : busy) t.join();
  EXPECT_EQ(code_of(b), -1);
}

TEST_F(Loopback, SendToSelfIsReceivedAndOthersAreCaptured) {
  // The transaction numbers 11 and 12 tell the two frames apart when they come back by different
  // routes.
  auto to_self = make_frame("lbnode", "ME_ST", 10, 11);
  auto to_other = make_frame("far", "CLIENT", 3, 12);
  StatusBlock b;
  TAVRO_SERVER_SEND(30, to_self.data(), &b);
  ASSERT_EQ(code_of(b), -1);
  TAVRO_SERVER_SEND(30, to_other.data(), &b);
  ASSERT_EQ(code_of(b), -1);

  char *msg = nullptr;
  ASSERT_EQ(TAVRO_SERVER_RECEIVE(50, &msg, &b), static_cast<int32_t>(to_self.size()));
  EXPECT_EQ(transnum_of(msg), 11u);
  // The send was given 30 and the header holds 3000, so the field is the argument times 100.
  EXPECT_EQ(tavro::rd32(msg + TAVRO_OFF_TIMEOUT), 3000u) << "the send writes its time-out";
  // The queue is now empty, so the frame for the other node did not land in it, and msg is nulled
  // instead of keeping the previous message.
  EXPECT_EQ(TAVRO_SERVER_RECEIVE(0, &msg, &b), 0);
  EXPECT_EQ(msg, nullptr);

  char *sent = nullptr;
  ASSERT_EQ(tavro_test_take_sent(&sent), static_cast<int32_t>(to_other.size()));
  EXPECT_EQ(transnum_of(sent), 12u);
  // A captured message belongs to the caller and is released with std::free.
  std::free(sent);
  EXPECT_EQ(tavro_test_take_sent(&sent), 0);
}

TEST_F(Loopback, FailedSendsCarryTheirCodeAndThenSendsGoAgain) {
  auto f = make_frame("far", "CLIENT");
  // Only the next two sends fail; the third goes through without any call to clear the setting.
  tavro_test_fail_sends(2, TAVRO_E_NO_RESPONDER);
  StatusBlock b;
  for (int i = 0; i < 2; ++i) {
    TAVRO_SERVER_SEND(10, f.data(), &b);
    EXPECT_EQ(b.facility[0], TAVRO_FAC_LIB);
    EXPECT_EQ(code_of(b), TAVRO_E_NO_RESPONDER);
  }
  TAVRO_SERVER_SEND(10, f.data(), &b);
  EXPECT_EQ(code_of(b), -1);
  char *sent = nullptr;
  EXPECT_GT(tavro_test_take_sent(&sent), 0);
  std::free(sent);
  EXPECT_EQ(tavro_test_take_sent(&sent), 0) << "failed sends are not captured";
}

TEST_F(Loopback, BadArgumentsAndMalformedMessagesAreRefused) {
  StatusBlock b;
  auto f = make_frame("far", "CLIENT", 4);
  TAVRO_SERVER_SEND(0, f.data(), &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
  TAVRO_SERVER_SEND(10, nullptr, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
  auto no_dest = make_frame("", "CLIENT");
  TAVRO_SERVER_SEND(10, no_dest.data(), &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
  auto bad_sig = f;
  // Spoiling one byte of the signature changes the answer from a bad argument to a malformed
  // message.
  bad_sig[0] = 0;
  TAVRO_SERVER_SEND(10, bad_sig.data(), &b);
  EXPECT_EQ(code_of(b), TAVRO_E_MALFORMED);

  tavro_test_inject(bad_sig.data());
  char *msg = nullptr;
  EXPECT_EQ(TAVRO_SERVER_RECEIVE(0, &msg, &b), 0) << "a malformed injection is dropped";
  // This frame is addressed to far/CLIENT, yet it is received: an injection goes into our queue
  // whatever its destination.
  tavro_test_inject(f.data());
  EXPECT_EQ(TAVRO_SERVER_RECEIVE(0, &msg, &b), static_cast<int32_t>(f.size()));
}

TEST_F(Loopback, FullReceiveQueueRefusesTheSend) {
  StatusBlock b;
  TAVRO_SERVER_EXIT(&b);
  env_.Set("TAVRO_RECEIVE_QUEUE", "2");
  TAVRO_SERVER_INIT(4, "ME_ST", &self_, &b);
  ASSERT_EQ(code_of(b), -1);
  auto f = make_frame("lbnode", "ME_ST");
  for (int i = 0; i < 2; ++i) {
    TAVRO_SERVER_SEND(10, f.data(), &b);
    EXPECT_EQ(code_of(b), -1);
  }
  TAVRO_SERVER_SEND(10, f.data(), &b);
  EXPECT_EQ(code_of(b), TAVRO_E_REFUSED);
}

TEST_F(Loopback, PingsAndVersionsAnswerForSelfAndPeersOnly) {
  tavro_test_add_peer("other", "DLGP");
  StatusBlock b;
  TAVRO_SERVER_CONNECT_SERVICE("lbnode", "ME_ST", &b);
  EXPECT_EQ(code_of(b), -1);
  TAVRO_SERVER_CONNECT_SERVICE("other", "DLGP", &b);
  EXPECT_EQ(code_of(b), -1);
  TAVRO_SERVER_CONNECT_SERVICE("other", "dlgp", &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NO_RESPONDER) << "names are case-sensitive";

  // Starts at 9 so that an output the call failed to write would show. For an unknown node all
  // four must become 0, which the OR below tests at once.
  uint32_t v[4] = {9, 9, 9, 9};
  ServiceAddress peer = MakeAddress("other", "DLGP");
  TAVRO_SERVER_NodeTAVROVersion(&peer, v);
  EXPECT_EQ(v[0], TAVRO_VERSION_MAJOR);
  EXPECT_EQ(v[1], TAVRO_VERSION_MINOR);
  peer = MakeAddress("unknown", "DLGP");
  TAVRO_SERVER_NodeTAVROVersion(&peer, v);
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0u);

  tavro_test_reset_loopback();
  TAVRO_SERVER_CONNECT_SERVICE("other", "DLGP", &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NO_RESPONDER) << "reset forgets the peers";
  char *msg = nullptr;
  TAVRO_SERVER_RECEIVE(0, &msg, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NOT_INIT) << "reset ends the registration";
}

// ForwardThreads send while the main thread receives.
TEST_F(Loopback, ConcurrentSendersAndOneReceiverLoseNothing) {
  // 8 threads send 100 messages each, 800 in all. Odd i goes to ourselves and even i to
  // far/CLIENT, so 400 are received and 400 captured.
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // The number carries sender and index: thread 3 at i = 57 sends 3057, which splits back
        // into 3 and 57. This holds while kEach is at most 1000.
        auto f = make_frame(i % 2 ? "lbnode" : "far", i % 2 ? "ME_ST" : "CLIENT", 8,
                            static_cast<uint32_t>(t * 1000 + i));
        StatusBlock b;
        TAVRO_SERVER_SEND(10, f.data(), &b);
        if (code_of(b) != -1) ++failures;
      }
    });
  }
  std::vector<int> last(kThreads, -1);
  int received = 0;
  StatusBlock b;
  // Bounded, so a lost message ends in a failed count and not in an endless loop. A receive that
  // brings nothing also uses up a turn.
  for (int spins = 0; received < kThreads * kEach / 2 && spins < 2000; ++spins) {
    char *msg = nullptr;
    if (TAVRO_SERVER_RECEIVE(10, &msg, &b) <= 0) continue;
    uint32_t n = transnum_of(msg);
    int t = static_cast<int>(n / 1000), i = static_cast<int>(n % 1000);
    // Only odd indexes arrive here, so the check is for a rising index, not for the next one.
    // Starting last at -1 lets the first message pass.
    EXPECT_GT(i, last[t]) << "one sender's messages stay in order";
    last[t] = i;
    ++received;
  }
  // The senders must be finished before failures is read and the captured messages are counted, or
  // late sends would be missed.
  for (auto &s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received, kThreads * kEach / 2);
  int captured = 0;
  char *sent = nullptr;
  while (tavro_test_take_sent(&sent) > 0) {
    std::free(sent);
    ++captured;
  }
  EXPECT_EQ(captured, kThreads * kEach / 2);
}

}  // namespace
