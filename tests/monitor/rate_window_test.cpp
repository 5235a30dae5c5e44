// Rates from the sampler's samples, and the estimates made from them: the
// window a rate spans, a counter that starts again, the catch-up rate
// only from intervals in which forwarding never waited, and the time to
// full by the queue's limit or the disk's reserve.
#include <gtest/gtest.h>

#include "monitor/rate_window.h"
#include "monitor/room_estimate.h"

namespace {

Snapshot At(uint64_t ms, uint64_t stored, uint64_t forwarded, int64_t records, int64_t bytes,
            const char *node = "N1", bool outage = false) {
  Snapshot s;
  s.monoMs = ms;
  DestinationFigures d;
  d.index = 3;
  d.node = node;
  d.service = "RX";
  d.stored = stored;
  d.forwarded = forwarded;
  d.records = records;
  d.bytes = bytes;
  d.episodeActive = outage;
  s.destinations.push_back(d);
  s.process.received[static_cast<int32_t>(ReceivedKind::kGetReply)] = stored;
  return s;
}

TEST(RateWindow, RatesSpanTheirWindowAndGrowthIsTheQueuesOwn) {
  RateWindow w;
  Snapshot none = At(10000, 0, 0, 0, 0);
  w.Apply(&none);
  EXPECT_EQ(none.destinations[0].live.rates.in5s, -1) << "no sample yet";
  // An outage: 100 records of 50 bytes a second come in, none go out;
  // counters every second, a whole snapshot every 5.
  w.AddSnapshot(At(10000, 0, 0, 0, 0));
  for (uint64_t t = 1; t <= 10; ++t) {
    Snapshot s = At(10000 + t * 1000, 100 * t, 0, static_cast<int64_t>(100 * t),
                    static_cast<int64_t>(5000 * t), "N1", true);
    if (t % 5 == 0) w.AddSnapshot(s);
    else w.AddCounters(s);
  }
  Snapshot now = At(20400, 1040, 0, 1040, 52000);
  w.Apply(&now);
  const DestinationLive &l = now.destinations[0].live;
  EXPECT_NEAR(l.rates.in5s, 100, 0.5);
  EXPECT_NEAR(l.rates.in1m, 100, 0.5);
  EXPECT_EQ(l.rates.out5s, 0);
  EXPECT_EQ(l.rates.out1m, 0);
  ASSERT_TRUE(l.growthKnown);
  EXPECT_NEAR(l.growthBytesPerSecond, 5000, 5);
  EXPECT_EQ(l.catchUpPerSecond, -1) << "nothing forwarded yet";
  EXPECT_NEAR(now.processLive.rates.in5s, 100, 0.5);

  // The client is back: 400 a second go out of the backlog until it is
  // gone; the catch-up runs from the sample before the first sent.
  uint64_t fwd = 0;
  for (uint64_t t = 11; t <= 14; ++t) {
    fwd += 400;
    Snapshot s = At(10000 + t * 1000, 100 * t, fwd, static_cast<int64_t>(100 * t - fwd), 0);
    if (t % 5 == 0) w.AddSnapshot(s);
    else w.AddCounters(s);
  }
  w.AddSnapshot(At(25000, 1500, 1500, 0, 0));  // served as it comes: no catch-up
  Snapshot after = At(25500, 1500, 1500, 0, 0);
  w.Apply(&after);
  EXPECT_NEAR(after.destinations[0].live.catchUpPerSecond, 400, 1);
  EXPECT_NEAR(after.destinations[0].live.rates.out5s, 1500.0 / 5.5, 1);

  // Forwarding as records come, with no outage before, is no catch-up:
  // the rate is kept.
  for (uint64_t t = 26; t <= 29; ++t) w.AddTick(At(t * 1000, 1500 + t, 1500 + t - 1, 1, 0));
  Snapshot steady = At(29500, 1530, 1529, 1, 0);
  w.Apply(&steady);
  EXPECT_NEAR(steady.destinations[0].live.catchUpPerSecond, 400, 1);

  // Another destination in the slot starts again: nothing of the old one.
  w.AddSnapshot(At(30000, 3, 0, 3, 30, "N2"));
  Snapshot other = At(31000, 10, 0, 10, 100, "N2");
  w.Apply(&other);
  EXPECT_NEAR(other.destinations[0].live.rates.in5s, 7, 0.01);
  EXPECT_EQ(other.destinations[0].live.catchUpPerSecond, -1);
}

TEST(RoomEstimate, TheQueueLimitOrTheDiskWhicheverComesFirst) {
  struct Case {
    const char *name;
    int64_t limit, bytes;
    double growth;
    bool known;
    int64_t free, reserve;
    int64_t seconds;
    FullBy by;
  } cases[] = {
      {"limit first", 1000000, 400000, 100, true, 1 << 30, 1 << 20, 6000, FullBy::kQueue},
      {"disk first", 1 << 30, 0, 1000, true, (64 << 20) + 3600000, 64 << 20, 3600, FullBy::kDisk},
      {"no limit: the disk", 0, 5, 1024, true, (1 << 20) + 10240, 1 << 20, 10, FullBy::kDisk},
      {"already below the reserve", 0, 0, 10, true, 100, 200, 0, FullBy::kDisk},
      {"at the limit", 1000, 1000, 10, true, 1 << 30, 0, 0, FullBy::kQueue},
      {"draining", 1000, 500, -20, true, 1 << 30, 0, -1, FullBy::kNone},
      {"standing still", 1000, 500, 0.1, true, 1 << 30, 0, -1, FullBy::kNone},
      {"not measured yet", 1000, 500, 0, false, 1 << 30, 0, -1, FullBy::kNone},
      {"statvfs failed", 0, 0, 100, true, -1, 0, -1, FullBy::kNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = At(1000, 0, 0, 5, c.bytes);
    s.destinations[0].limitBytes = c.limit;
    s.destinations[0].live.growthBytesPerSecond = c.growth;
    s.destinations[0].live.growthKnown = c.known;
    s.disk.freeBytes = c.free;
    s.disk.reserveBytes = c.reserve;
    EstimateRoom(&s);
    EXPECT_EQ(s.destinations[0].live.secondsToFull, c.seconds);
    EXPECT_EQ(s.destinations[0].live.fullBy, c.by);
  }
}

TEST(RoomEstimate, TheDiskFillsFromEveryGrowingQueueAndDrainTimeIsAtTheCatchUpRate) {
  Snapshot s = At(1000, 0, 0, 600, 0);
  s.destinations.push_back(s.destinations[0]);
  s.destinations.push_back(s.destinations[0]);
  s.destinations[0].live.growthBytesPerSecond = 300;
  s.destinations[1].live.growthBytesPerSecond = 700;
  s.destinations[2].live.growthBytesPerSecond = -5000;  // draining frees no segment yet
  for (auto &d : s.destinations) d.live.growthKnown = true;
  s.destinations[0].live.catchUpPerSecond = 200;
  s.destinations[1].live.catchUpPerSecond = 50;
  s.destinations[2].live.catchUpPerSecond = 1000;
  s.disk.freeBytes = 10000000 + 5000;
  s.disk.reserveBytes = 5000;
  EstimateRoom(&s);
  EXPECT_EQ(s.disk.growthBytesPerSecond, 1000);
  EXPECT_EQ(s.disk.secondsToFull, 10000);
  EXPECT_EQ(s.destinations[1].live.secondsToFull, 10000);
  EXPECT_EQ(s.destinations[2].live.secondsToFull, -1) << "a draining queue is not filling";
  EXPECT_EQ(s.destinations[0].live.drainSeconds, 3);
  EXPECT_EQ(s.destinations[1].live.drainSeconds, 12);
  EXPECT_EQ(s.processLive.drainSeconds, 12) << "the longest";
  s.destinations[2].live.catchUpPerSecond = -1;
  EstimateRoom(&s);
  EXPECT_EQ(s.processLive.drainSeconds, -1) << "one backlog of unknown drain";
}

}  // namespace
