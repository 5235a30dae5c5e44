// Rates of records in and out and the growth of each queue, from samples
// the monitor's sampler takes: every second the counters alone (no lock
// but the window's own), every sample period (5 s) a whole snapshot with
// the queues' bytes and records. The ends of a rate are a sample and the
// snapshot being shown, so a rate is never older than one second.
//
// The catch-up rate is the forwarding rate from when forwarding resumes on
// a backlog after an outage or a pause (the snapshot before said so) until
// the queue is empty or forwarding stops again, measured at every tick of
// the sampler (5 a second); an interval that emptied the queue counts
// whole, so a rate is at worst a little low.
//
// Kept per store list slot, as the backlog history is: 6 one-second and
// 13 five-second samples, 24 and 32 bytes each (some 700 bytes a
// destination with its names, 10 MB for 15000). A slot that another destination takes
// starts again; a counter that went back (its slot was reset) counts from
// zero.
#ifndef MONITOR_RATE_WINDOW_H
#define MONITOR_RATE_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "monitor/snapshot.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/thread_annotations.h"

class RateWindow {
 public:
  RateWindow();

  // The counters of every destination of the snapshot and of the process,
  // at its monoMs (a snapshot refreshed by RefreshCounters).
  void AddCounters(const Snapshot &snapshot) EXCLUDES(mu_);
  // The same for the catch-up measure alone, between two samples: a
  // catch-up of a few hundred milliseconds is seen.
  void AddTick(const Snapshot &snapshot) EXCLUDES(mu_);
  // A whole snapshot (TakeSnapshot): counters, queue bytes and records. A
  // destination not in it is forgotten.
  void AddSnapshot(const Snapshot &snapshot) EXCLUDES(mu_);
  // Writes the rates, growth and catch-up rate of every destination of
  // the snapshot and the process's rates, from the samples up to it.
  void Apply(Snapshot *snapshot) const EXCLUDES(mu_);

 private:
  struct Count {
    uint64_t in = 0, out = 0;
    bool known = false;
  };
  struct Level {
    Count count;
    int64_t bytes = 0;
  };
  struct Track {
    std::string node, service;
    std::vector<Count> fast;   // indexed like fastTimes_
    std::vector<Level> slow;   // indexed like slowTimes_
    // The catch-up measure: the last sample's time and counters, and the
    // records queued then (exact at a snapshot, carried by the counters
    // between two); whether the last snapshot saw an outage or a pause;
    // the catch-up under way (its start, 0 for none, and what it sent).
    uint64_t lastMs = 0;
    Count last;
    int64_t records = -1;
    bool held = false;
    uint64_t catchUpStartMs = 0;
    uint64_t catchUpSent = 0;
    double catchUpPerSecond = -1;
  };
  struct Ring {
    std::vector<uint64_t> times;  // ms; 0: empty
    size_t next = 0;
  };

  void advance(Track *t, uint64_t ms, const Count &c, int64_t records) REQUIRES(mu_);
  void tick(const Snapshot &snapshot, size_t *fastSlot) REQUIRES(mu_);
  FlowRates ratesOf(const Track &t, const Count &now, uint64_t nowMs) const REQUIRES(mu_);
  Track *trackOf(int32_t index, const DestinationFigures &d) REQUIRES(mu_);

  mutable tavro::Mutex mu_;
  Ring fastTimes_ GUARDED_BY(mu_), slowTimes_ GUARDED_BY(mu_);
  std::map<int32_t, Track> tracks_ GUARDED_BY(mu_);  // by slot; -1: the process
};

#endif
