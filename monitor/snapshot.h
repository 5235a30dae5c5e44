// One look at every destination and at the process, as the monitoring
// endpoint shows it. Queue figures come from the store queues themselves,
// counters from the destination and process counters, flags from the
// forward registry; each is read on its own, so a snapshot may be torn by
// a record in flight, never by more.
#ifndef MONITOR_SNAPSHOT_H
#define MONITOR_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/process_counters.h"
#include "monitor/live_figures.h"

struct DestinationFigures {
  int32_t index = -1;     // store list slot
  std::string node;       // escaped as log lines show network names
  std::string service;
  int64_t records = 0;    // queued now
  int64_t bytes = 0;      // queued now, frames included
  int64_t oldestAgeSeconds = -1;  // -1: no record queued (or its head unreadable)
  uint64_t stored = 0, forwarded = 0, droppedByAge = 0, refused = 0, dropped = 0, sendFailures = 0;
  bool episodeActive = false;
  bool paused = false;
  int64_t limitBytes = 0;  // the queue's size limit (-MAXQUEUEFILESIZE); 0: none
  DestinationLive live;
};

struct ProcessFigures {
  uint64_t received[static_cast<int32_t>(ReceivedKind::kCount)] = {};
  uint64_t rejected = 0;
  uint64_t receiveQueueRefusals = 0;
  uint64_t listSaves = 0;
  uint64_t droppedNoEntry = 0;
};

struct Snapshot {
  uint32_t time = 0;      // seconds since 1970, the library's clock
  std::string storeService;
  uint32_t startTime = 0;  // when start-up began, seconds since 1970
  std::string version, commit;  // of this build (platform/tavro/build_info.h)
  std::vector<DestinationFigures> destinations;  // by store list slot
  ProcessFigures process;
  uint64_t monoMs = 0;  // when it was taken, milliseconds of the steady clock
  DiskFigures disk;
  ProcessLive processLive;
};

// Copies the destinations' names and flags from the registry (its locks
// held only for the copies); then takes the queue lock once per
// destination with a queue.
Snapshot TakeSnapshot();

// Reads the destinations' and the process's counters again, and the time,
// for the destinations the snapshot holds: a look at the counters alone,
// without a lock (the rates' samples between two snapshots).
void RefreshCounters(Snapshot *snapshot);

#endif
