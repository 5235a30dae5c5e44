/*
 * Turns rates into times: the disk's figures first, then one pass over the destinations. The disk
 * must come first because a destination's time to full is compared with the disk's. The results
 * are reset before they are worked out, so the same snapshot can be estimated again after its
 * rates change.
 */
#include "monitor/room_estimate.h"

#include <algorithm>
#include <cmath>

namespace {

// Growth below this (bytes per second) is a queue standing still.
constexpr double kLeastGrowth = 0.5;

// perSecond must be above zero, which the callers test first. A room of 10 at 4 a second gives 3,
// and the cap keeps the cast within int64_t.
int64_t secondsAt(double room, double perSecond) {
  if (room <= 0) return 0;
  double s = std::ceil(room / perSecond);
  return s > 1e15 ? int64_t{1000000000000000} : static_cast<int64_t>(s);
}

}  // namespace

void EstimateRoom(Snapshot *s) {
  DiskFigures &disk = s->disk;
  disk.growthBytesPerSecond = 0;
  for (const DestinationFigures &d : s->destinations)
    if (d.live.growthKnown && d.live.growthBytesPerSecond >= kLeastGrowth)
      disk.growthBytesPerSecond += d.live.growthBytesPerSecond;
  disk.secondsToFull = -1;
  if (disk.freeBytes >= 0 && disk.growthBytesPerSecond >= kLeastGrowth)
    disk.secondsToFull = secondsAt(static_cast<double>(disk.freeBytes - disk.reserveBytes),
                                   disk.growthBytesPerSecond);
  s->processLive.drainSeconds = 0;
  for (DestinationFigures &d : s->destinations) {
    DestinationLive &l = d.live;
    if (d.records == 0)
      l.drainSeconds = 0;
    else if (l.catchUpPerSecond > 0)
      l.drainSeconds = secondsAt(static_cast<double>(d.records), l.catchUpPerSecond);
    else
      l.drainSeconds = -1;
    // One backlog without a catch-up rate makes the process's figure -1, and it stays -1 whatever
    // the later destinations give.
    if (l.drainSeconds < 0 || s->processLive.drainSeconds < 0)
      s->processLive.drainSeconds = -1;
    else
      s->processLive.drainSeconds = std::max(s->processLive.drainSeconds, l.drainSeconds);
    l.secondsToFull = -1;
    l.fullBy = FullBy::kNone;
    if (!l.growthKnown || l.growthBytesPerSecond < kLeastGrowth) continue;
    if (d.limitBytes > 0) {
      l.secondsToFull =
          secondsAt(static_cast<double>(d.limitBytes - d.bytes), l.growthBytesPerSecond);
      l.fullBy = FullBy::kQueue;
    }
    if (disk.secondsToFull >= 0 && (l.secondsToFull < 0 || disk.secondsToFull < l.secondsToFull)) {
      l.secondsToFull = disk.secondsToFull;
      l.fullBy = FullBy::kDisk;
    }
  }
}
