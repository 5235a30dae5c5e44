// The backlog history: a ring of samples per store list slot that keeps
// the last `capacity` samples, starts anew when another destination takes
// the slot, and forgets a destination that is gone.
#include <gtest/gtest.h>

#include <vector>

#include "monitor/backlog_history.h"

namespace {

// Feeds snapshots with chosen times and record counts into a backlog history and checks the series
// it gives back. Destination and At build the snapshots, Add stores one sample per call, and Read
// returns the shared times with one series per slot index for the destinations in the snapshot
// passed to it. That snapshot only says who holds each slot now; its own figures are not added to
// the series.
DestinationFigures Destination(int32_t index, const std::string &service, int64_t records) {
  DestinationFigures d;
  d.index = index;
  d.node = "NODE1";
  d.service = service;
  d.records = records;
  return d;
}

Snapshot At(uint32_t time, std::vector<DestinationFigures> destinations) {
  Snapshot s;
  s.time = time;
  s.destinations = std::move(destinations);
  return s;
}

TEST(BacklogHistory, KeepsTheLastSamplesOldestFirst) {
  BacklogHistory history(3);
  // Five samples go into a ring of three, so those of times 1 and 2 are overwritten.
  for (uint32_t t = 1; t <= 5; ++t) history.Add(At(t, {Destination(0, "A", t * 10)}));
  Snapshot now = At(6, {Destination(0, "A", 60)});
  BacklogHistory::View v = history.Read(now);
  EXPECT_EQ(v.times, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(v.records[0], (std::vector<int64_t>{30, 40, 50}));
}

TEST(BacklogHistory, ASlotTakenByAnotherDestinationStartsAnew) {
  BacklogHistory history(4);
  history.Add(At(1, {Destination(0, "A", 5)}));
  history.Add(At(2, {Destination(0, "A", 6)}));
  history.Add(At(3, {Destination(0, "B", 1)}));
  BacklogHistory::View v = history.Read(At(4, {Destination(0, "B", 1)}));
  // The times are common to all slots, so -1 stands where B had no sample yet, and A's 5 and 6 do
  // not show through.
  EXPECT_EQ(v.records[0], (std::vector<int64_t>{-1, -1, 1}));
  BacklogHistory::View old = history.Read(At(4, {Destination(0, "A", 1)}));
  EXPECT_EQ(old.records.count(0), 0u) << "A's samples are not shown for B, nor B's for A";
}

TEST(BacklogHistory, ADestinationThatIsGoneIsForgotten) {
  BacklogHistory history(4);
  history.Add(At(1, {Destination(0, "A", 5), Destination(1, "C", 7)}));
  // Slot 0 is missing from this snapshot, which is enough to drop A's earlier 5.
  history.Add(At(2, {Destination(1, "C", 8)}));
  history.Add(At(3, {Destination(0, "A", 9), Destination(1, "C", 9)}));
  BacklogHistory::View v = history.Read(At(4, {Destination(0, "A", 0), Destination(1, "C", 0)}));
  // The same name in the same slot does not bring the old series back.
  EXPECT_EQ(v.records[0], (std::vector<int64_t>{-1, -1, 9}));
  EXPECT_EQ(v.records[1], (std::vector<int64_t>{7, 8, 9}));
}

TEST(BacklogHistory, NoSampleYet) {
  BacklogHistory history(0);  // held to two
  EXPECT_EQ(history.capacity(), 2u);
  BacklogHistory::View v = history.Read(At(1, {Destination(0, "A", 1)}));
  EXPECT_TRUE(v.times.empty());
  EXPECT_TRUE(v.records[0].empty());
}

}  // namespace
