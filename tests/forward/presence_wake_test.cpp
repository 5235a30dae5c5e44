// A presence of a destination: its ForwardThread, holding a failed record,
// sends it again at once; anything else about a presence changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "forward/destination_counters.h"
#include "forward/forward_entry.h"
#include "forward/forward_thread_testing.h"
#include "forward/presence_wake.h"
#include "forward_fixture.h"
#include "platform/tavro/tavro_test.h"
#include "tests/support/wait_for.h"

namespace {

ServiceAddress address(const char *node, const char *service) {
  ServiceAddress a{};
  std::strncpy(a.node, node, sizeof a.node - 1);
  std::strncpy(a.service, service, sizeof a.service - 1);
  return a;
}

TEST(PresenceLimit, AllowsOneWakePerIntervalAndEveryOneAfterIt) {
  PresenceLimit limit;
  struct Step {
    int64_t nowMs;
    bool allowed;
  } steps[] = {
      {1000, true},                             // the first
      {1000, false},                            // the same moment
      {1000 + kPresenceWakeIntervalMs - 1, false},
      {1000 + kPresenceWakeIntervalMs, true},   // a full interval later
      {1150, false},
      {500, true},                              // a clock set back is no lock-out
  };
  for (const Step &s : steps) EXPECT_EQ(limit.Allow(s.nowMs), s.allowed) << s.nowMs;
}

// The retry pause is a minute here: only a presence can make the record
// arrive within the sent messages' wait.
class PresenceWakeTest : public ForwardFixture {
 protected:
  void SetUp() override {
    ForwardFixture::SetUp();
    SetForwardTiming({20, 60000});
  }

  // Index 2's thread holds a failed record in its retry pause.
  void failOneRecord() {
    addDestination(2, "NEWNODE", "CLIENT");
    tavro_test_fail_sends(1, TAVRO_E_NO_RESPONDER);
    queueMessage(2, 7);
    ASSERT_TRUE(WaitFor([&] { return entry(2)->needToRetry.load() == 1; },
                        std::chrono::seconds(10), std::chrono::milliseconds(1)));
  }
};

TEST_F(PresenceWakeTest, APresenceEndsTheRetryPauseOfItsDestination) {
  failOneRecord();
  // The node as a dotted name still names the destination.
  ServiceAddress who = address("NEWNODE.plant.example", "CLIENT");
  EXPECT_EQ(WakeForPresence(&who, 1000), 2);
  std::vector<SentMessage> sent = waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, 7u);
  EXPECT_TRUE(WaitFor([&] { return queueLength(2) == 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)));
}

TEST_F(PresenceWakeTest, WakesNothingForAnotherAddressTooSoonOrWithoutARetry) {
  addDestination(5, "NEWNODE", "IDLE");  // nothing failed: no retry to cut short
  failOneRecord();
  ServiceAddress other[] = {address("NEWNODE", "CLIENTX"), address("OTHER", "CLIENT"),
                            address("NEWNODE", "IDLE"), address("", "CLIENT")};
  for (const ServiceAddress &a : other) EXPECT_EQ(WakeForPresence(&a, 1000), -1) << a.service;
  ServiceAddress full{};  // names without their terminators
  std::memset(full.node, 'N', sizeof full.node);
  std::memset(full.service, 'C', sizeof full.service);
  EXPECT_EQ(WakeForPresence(&full, 1000), -1);
  EXPECT_EQ(WakeForPresence(nullptr, 1000), -1);
  EXPECT_TRUE(takeSent().empty());

  // A flood: the first wakes, the rest of the interval is ignored.
  tavro_test_fail_sends(1, TAVRO_E_NO_RESPONDER);  // so the record is held again
  ServiceAddress who = address("NEWNODE", "CLIENT");
  uint64_t failures = DestinationCountersOf(2)->sendFailures.load();
  EXPECT_EQ(WakeForPresence(&who, 2000), 2);
  ASSERT_TRUE(WaitFor([&] { return DestinationCountersOf(2)->sendFailures.load() > failures; },
                      std::chrono::seconds(10), std::chrono::milliseconds(1)));
  for (int i = 0; i < 100; i++) EXPECT_EQ(WakeForPresence(&who, 2001 + i % 50), -1);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(WakeForPresence(&who, 2000 + kPresenceWakeIntervalMs), 2);
  EXPECT_EQ(waitSent(1).size(), 1u);
}

}  // namespace
