// A ForwardThread counts for its destination what became of each record:
// forwarded once acknowledged, dropped when older than the limit, and
// every failed send (each retry of the same record too).
#include <gtest/gtest.h>

#include <cstdint>

#include "base/process.h"
#include "forward/destination_counters.h"
#include "forward/forward_thread_testing.h"
#include "platform/tavro/tavro_test.h"
#include "tests/forward/forward_fixture.h"

namespace {

class DestinationCountersTest : public ForwardFixture {};

TEST_F(DestinationCountersTest, ForwardedDroppedByAgeAndSendFailures) {
  gProcess.maxTimeInQueue = 1;  // limit 3600 s
  now_ = 2'000'000'000u;
  tavro_test_set_clock_ms(uint64_t{now_} * 1000);
  ResetDestinationCounters(3);
  addDestination(3, "NEWNODE", "CLIENT", false);
  // Queued before the thread starts: two too old, then three to send, the
  // first of which fails twice.
  queueMessage(3, 1, now_ - 4000);
  queueMessage(3, 2, now_ - 3700);
  for (uint32_t i = 3; i <= 5; ++i) queueMessage(3, i, now_ - 10);
  tavro_test_fail_sends(2, TAVRO_E_NO_RESPONDER);
  spawn(3);
  ASSERT_EQ(waitSent(3).size(), 3u);
  const DestinationCounters *c = DestinationCountersOf(3);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WaitFor([&] { return c->forwarded.load() == 3; })) << c->forwarded.load();
  EXPECT_EQ(c->droppedByAge.load(), 2u);
  EXPECT_EQ(c->sendFailures.load(), 2u);
  EXPECT_EQ(c->stored.load(), 0u) << "storing counts what it queues, not the thread";
  EXPECT_EQ(c->refused.load(), 0u);
  ResetDestinationCounters(3);
  EXPECT_EQ(c->forwarded.load(), 0u);
  EXPECT_EQ(DestinationCountersOf(-1), nullptr);
  EXPECT_EQ(DestinationCountersOf(kListSlots), nullptr);
  CountDestination(kListSlots, DestinationEvent::kStored);  // beyond the slots: nothing
}

}  // namespace
