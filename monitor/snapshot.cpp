// The snapshot of what the monitoring endpoint shows, taken from copies.
#include "monitor/snapshot.h"

#include <algorithm>
#include <chrono>

#include "base/printable_name.h"
#include "base/process.h"
#include "forward/destination_counters.h"
#include "forward/forward_registry.h"
#include "lists/list_tables.h"
#include "monitor/disk_room.h"
#include "platform/tavro/build_info.h"
#include "queues/sf_queue_objects.h"

namespace {

// Names and flags of every destination in the store list that has a
// ForwardThread, from the registry's copies: no lock is held while the
// strings are made, so a failed allocation leaves no lock behind.
std::vector<DestinationFigures> destinationsInRegistry() {
  std::vector<DestinationFigures> out;
  for (const ForwardDestination &fd : ListedForwardEntries()) {
    DestinationFigures d;
    d.index = fd.index;
    d.node = Printable(fd.view.msgDest.node).s;
    d.service = Printable(fd.view.msgDest.service).s;
    d.episodeActive = fd.view.episode.active;
    d.paused = fd.view.paused;
    out.push_back(std::move(d));
  }
  return out;
}

// When no backlog can be had, the figures keep their defaults: 0 records, 0 bytes and an age of
// -1.
void addQueueFigures(uint32_t now, DestinationFigures *d) {
  SFQueueBacklog backlog;
  if (!GetSFQueueBacklog(d->index, &backlog)) return;
  d->records = backlog.records;
  d->bytes = backlog.bytes;
  if (backlog.records > 0 && backlog.oldestStoreTime != 0) {
    // The difference is read as a signed 32-bit number, so a store time just ahead of now comes
    // out slightly negative and not near 2^32. With now 1000 and a store time of 1003 it is -3,
    // shown as 0.
    int64_t age = static_cast<int32_t>(now - backlog.oldestStoreTime);
    d->oldestAgeSeconds = age < 0 ? 0 : age;
  }
}

// The loads are relaxed: each counter is read whole, but together they need not belong to one
// moment. A slot without counters leaves d untouched, so a new snapshot shows zeros and a
// refreshed one its earlier values.
void addCounters(DestinationFigures *d) {
  const DestinationCounters *c = DestinationCountersOf(d->index);
  if (c == nullptr) return;
  d->stored = c->stored.load(std::memory_order_relaxed);
  d->forwarded = c->forwarded.load(std::memory_order_relaxed);
  d->droppedByAge = c->droppedByAge.load(std::memory_order_relaxed);
  d->refused = c->refused.load(std::memory_order_relaxed);
  d->dropped = c->dropped.load(std::memory_order_relaxed);
  d->sendFailures = c->sendFailures.load(std::memory_order_relaxed);
}

ProcessFigures processFigures() {
  ProcessFigures p;
  for (int32_t k = 0; k < static_cast<int32_t>(ReceivedKind::kCount); ++k)
    p.received[k] = gProcessCounters.received[k].load(std::memory_order_relaxed);
  p.rejected = gProcessCounters.rejected.load(std::memory_order_relaxed);
  p.listSaves = gProcessCounters.listSaves.load(std::memory_order_relaxed);
  p.droppedNoEntry = gProcessCounters.droppedNoEntry.load(std::memory_order_relaxed);
  p.receiveQueueRefusals = TAVRO_SERVER_RECEIVE_REFUSALS();
  return p;
}

uint64_t steadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The queue server caps the limit at 1 TiB (queues/sf_queue_objects.cpp).
int64_t queueLimitBytes() {
  // Capped before the shift: 1048576 << 20 is 2^40 bytes, and 100 gives 104857600. Zero or less
  // becomes 0, which EstimateRoom takes as no limit.
  int64_t mb = std::min<int64_t>(gProcess.maxQueueFileSize, 1048576);
  return mb > 0 ? mb << 20 : 0;
}

}  // namespace

// Leaves the rates and estimates at their defaults; RateWindow::Apply and then EstimateRoom fill
// them in.
Snapshot TakeSnapshot() {
  Snapshot s;
  // Read before the queues, because the age of each oldest record is counted from it.
  s.time = tavro_now();
  s.storeService = gProcess.storeService;
  s.startTime = gProcess.startTime;
  s.version = TavroVersion();
  s.commit = TavroCommit();
  s.destinations = destinationsInRegistry();
  for (DestinationFigures &d : s.destinations) {
    addQueueFigures(s.time, &d);
    addCounters(&d);
  }
  s.process = processFigures();
  // Read after the counters, as in RefreshCounters, so that the times between samples are measured
  // alike.
  s.monoMs = steadyMs();
  int64_t limit = queueLimitBytes();
  for (DestinationFigures &d : s.destinations) d.limitBytes = limit;
  ReadDiskFigures(&s.disk);
  return s;
}

void RefreshCounters(Snapshot *snapshot) {
  // Records, bytes, ages and flags stay as the last whole snapshot left them.
  for (DestinationFigures &d : snapshot->destinations) addCounters(&d);
  snapshot->process = processFigures();
  snapshot->monoMs = steadyMs();
  snapshot->time = tavro_now();
}
