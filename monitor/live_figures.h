// The figures of a snapshot that come from watching it over time: rates
// of records in and out, the growth of each queue, how long the backlog
// takes to drain and how long until a queue or the disk is full. The
// monitor's samples (monitor/rate_window.h) and the estimate
// (monitor/room_estimate.h) fill them in; a snapshot alone has them
// unknown.
#ifndef MONITOR_LIVE_FIGURES_H
#define MONITOR_LIVE_FIGURES_H

#include <cstdint>
#include <string>

// Records per second over the last 5 seconds and the last minute (or
// since start-up while the process is younger); -1: not known yet.
struct FlowRates {
  double in5s = -1, in1m = -1;
  double out5s = -1, out1m = -1;
};

enum class FullBy { kNone, kQueue, kDisk };

struct DestinationLive {
  FlowRates rates;
  // Bytes the queue grew per second over the last minute: what came in
  // less what went out (during an outage, the inflow); known once two
  // samples are a few seconds apart.
  double growthBytesPerSecond = 0;
  bool growthKnown = false;
  // The forwarding rate of the last interval in which forwarding never
  // waited for records (the queue held more at its start than it sent),
  // records per second; -1: none seen since start-up.
  double catchUpPerSecond = -1;
  // The present backlog at that rate, seconds; 0 with nothing queued; -1
  // with no catch-up rate.
  int64_t drainSeconds = -1;
  // Until the queue's limit or the disk's reserve is reached at the
  // present growth, whichever comes first (fullBy); -1: not filling.
  int64_t secondsToFull = -1;
  FullBy fullBy = FullBy::kNone;
};

// The file system of the store queues.
struct DiskFigures {
  std::string path;          // the store directory
  int64_t freeBytes = -1;    // to an unprivileged writer; -1: statvfs failed
  int64_t totalBytes = -1;
  int64_t reserveBytes = 0;  // queue_min_free_mb: appends stop at this much free
  double growthBytesPerSecond = 0;  // every growing queue's growth, summed
  int64_t secondsToFull = -1;       // until the reserve at that growth; -1: not filling
};

struct ProcessLive {
  FlowRates rates;            // replies received, records forwarded (all destinations)
  int64_t drainSeconds = -1;  // the longest of the destinations' drain times
};

#endif
