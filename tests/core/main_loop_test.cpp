// The main loop's passes: connection upkeep with its throttled failure
// line, receive and dispatch, and the ways out.
#include <csignal>

#include "base/log_throttle.h"
#include "core_fixture.h"

namespace {

class MainLoopTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    kT0 = TestClockBase();
  }
  uint64_t kT0 = 0;  // ms
  int CountEnding(const std::string &tail) {
    int n = 0;
    for (const LogLine &l : log_.Lines())
      n += l.text.size() >= tail.size() &&
           l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0;
    return n;
  }
};

TEST_F(MainLoopTest, ThrottleRuleWritesOnceThenOncePerPeriod) {
  tavro_test_set_clock_ms(kT0);
  LogThrottleTable t;
  ResetLogThrottle(&t);
  EXPECT_TRUE(ThrottledLogDue(&t, 2, 60000));
  EXPECT_FALSE(ThrottledLogDue(&t, 2, 60000));
  tavro_test_set_clock_ms(kT0 + 60000);
  EXPECT_FALSE(ThrottledLogDue(&t, 2, 60000));
  tavro_test_set_clock_ms(kT0 + 60002);
  EXPECT_TRUE(ThrottledLogDue(&t, 2, 60000));
  EXPECT_TRUE(ThrottledLogDue(&t, 3, 60000)) << "slots are independent";
  EXPECT_FALSE(ThrottledLogDue(&t, kLogThrottleSlots, 60000));
}

// The DLGP service stays away: a connection is tried on every pass, and
// its failure is written at the first pass and then at most once a minute.
TEST_F(MainLoopTest, UnreachableServicesAreLoggedOnceAMinute) {
  tavro_test_set_clock_ms(kT0);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC"), 1) << log_.All();
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC_SC"), 1);
  for (uint64_t s : {5, 10, 30, 59}) {
    tavro_test_set_clock_ms(kT0 + s * 1000);
    ASSERT_TRUE(RunMainLoopPass());
  }
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC"), 1) << log_.All();
  tavro_test_set_clock_ms(kT0 + 61000);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC"), 2) << log_.All();
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC_SC"), 2);
}

// A GET reply counts as contact: no connection attempt for 5 seconds.
TEST_F(MainLoopTest, GetReplyPostponesTheNextConnectionAttempt) {
  tavro_test_set_clock_ms(kT0);
  std::vector<char> reply = HeaderOnly(TAVRO_MT_REPLY, TAVRO_TT_GET);
  tavro_test_inject(reply.data());
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(gLoop.lastDlgpContact.seconds, kT0 / 1000);
  // Let any further failure be written at once, so attempts show.
  gLogThrottle.slots[kThrottleDlgpConnect].logNext = 1;
  log_.Clear();
  tavro_test_set_clock_ms(kT0 + 4000);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC"), 0) << log_.All();
  tavro_test_set_clock_ms(kT0 + 5000);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(CountEnding(" While connecting to service MYSVC"), 1) << log_.All();
}

TEST_F(MainLoopTest, ConnectedServicesAreNotTriedAgainWithinFiveSeconds) {
  tavro_test_add_peer("NODE1", "MYSVC");
  tavro_test_set_clock_ms(kT0);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(gLoop.lastDlgpContact.seconds, kT0 / 1000);
  tavro_test_set_clock_ms(kT0 + 4999);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(gLoop.lastDlgpContact.seconds, kT0 / 1000);
  tavro_test_set_clock_ms(kT0 + 5000);
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(gLoop.lastDlgpContact.seconds, kT0 / 1000 + 5);
  EXPECT_EQ(gLoop.sleepAfterFailedAccept, 0);
}

// Each pass writes its trace line and the receive log of what came.
TEST_F(MainLoopTest, PassWritesTraceAndReceiveLog) {
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(log_.Count("HV.77 Store task starting main loop for device: "), 1);
  EXPECT_EQ(log_.CountId(7003), 1);
  EXPECT_EQ(log_.CountId(7009), 1);
  std::vector<char> m = HeaderOnly(TAVRO_MT_NOTIF, TAVRO_TT_DISCONNECT);
  tavro_test_inject(m.data());
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(log_.CountId(7010), 1) << log_.All();
  EXPECT_EQ(log_.Count("Ignoring received disconnect message"), 1);
}

TEST_F(MainLoopTest, ShutdownNotificationEndsTheLoop) {
  std::vector<char> m = HeaderOnly(TAVRO_MT_NOTIF, TAVRO_TT_SHUT);
  tavro_test_inject(m.data());
  EXPECT_FALSE(RunMainLoopPass());
  EXPECT_EQ(log_.Count("Received Shutdown message from CLIENT on node CLIENTNODE"), 1);
  // The registration has ended.
  StatusBlock blk;
  TAVRO_SERVER_EXIT(&blk);
  EXPECT_EQ(blk.code[0], TAVRO_E_NOT_INIT);
}

TEST_F(MainLoopTest, StopSignalEndsTheLoopLikeAShutdown) {
  gStopSignal = SIGTERM;
  EXPECT_FALSE(RunMainLoopPass());
  EXPECT_EQ(log_.Count("Received stop signal 15, shutting down"), 1) << log_.All();
  StatusBlock blk;
  TAVRO_SERVER_EXIT(&blk);
  EXPECT_EQ(blk.code[0], TAVRO_E_NOT_INIT);
}

}  // namespace
