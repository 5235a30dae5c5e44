// A snapshot of two destinations, one of them with a name made to break
// naive output (quote, backslash, line feed, a byte above ASCII, markup),
// and a process with every counter set to something distinct.
#ifndef TESTS_MONITOR_SNAPSHOT_FIXTURE_H
#define TESTS_MONITOR_SNAPSHOT_FIXTURE_H

#include <string>

#include "monitor/snapshot.h"

inline const std::string kHostileNode = std::string("a\"b\\c\nd\xff") + "</script><b>";

inline Snapshot TwoDestinations() {
  Snapshot s;
  s.time = 1800000000;
  s.storeService = "GW1_ST";
  s.startTime = 1800000000 - 3725;
  s.version = "16.1.0";
  s.commit = "0123456789ab-dirty";
  DestinationFigures away;
  away.index = 0;
  away.node = "NODE1";
  away.service = "AWAY";
  away.records = 164;
  away.bytes = 117424;
  away.oldestAgeSeconds = 33;
  away.stored = 170;
  away.forwarded = 6;
  away.droppedByAge = 2;
  away.refused = 1;
  away.sendFailures = 33;
  away.episodeActive = true;
  away.limitBytes = 1 << 20;
  away.live.rates = {12.5, 10, 0, 0.25};
  away.live.growthBytesPerSecond = 7160;
  away.live.growthKnown = true;
  away.live.catchUpPerSecond = 2;
  away.live.drainSeconds = 82;
  away.live.secondsToFull = 1800;
  away.live.fullBy = FullBy::kQueue;
  DestinationFigures odd;
  odd.index = 7;
  odd.node = kHostileNode;
  odd.service = "SVC";
  odd.paused = true;
  s.destinations = {away, odd};
  for (int32_t k = 0; k < static_cast<int32_t>(ReceivedKind::kCount); ++k)
    s.process.received[k] = 100 + static_cast<uint64_t>(k);
  s.process.rejected = 5;
  s.process.receiveQueueRefusals = 9;
  s.process.listSaves = 4;
  s.processLive.rates = {20, 15.5, 1, 0.75};
  s.processLive.drainSeconds = -1;
  s.disk.path = "/var/lib/tavro/GW1/";
  s.disk.freeBytes = 5000000000;
  s.disk.totalBytes = 10000000000;
  s.disk.reserveBytes = 64 << 20;
  s.disk.growthBytesPerSecond = 7160;
  s.disk.secondsToFull = 7200;
  return s;
}

#endif
