/*
 * Keeps past counter readings per destination and for the whole process, and works out rates,
 * queue growth and catch-up speed from them. Readings sit in a fast and a slow ring whose sample
 * times are shared by all tracks, so a slot number means the same moment in each. AddSnapshot
 * creates and drops tracks and feeds both rings; AddCounters feeds the fast ring and AddTick just
 * the catch-up measure, both for known tracks alone. Apply measures a newer snapshot against the
 * stored readings. The public methods take the mutex; the private helpers rely on it being held.
 */
#include "monitor/rate_window.h"

#include <algorithm>

namespace {

constexpr size_t kFastSamples = 6;    // 5 s at one a second
constexpr size_t kSlowSamples = 13;   // 60 s at one in 5 s
constexpr uint64_t kFastWindowMs = 5000;
constexpr uint64_t kSlowWindowMs = 60000;
// A rate needs its ends this far apart; younger samples say too little.
constexpr uint64_t kShortestSpanMs = 900;
// Key of the whole process's track, kept in the same map as the destinations, so none of them may
// have index -1.
constexpr int32_t kProcessSlot = -1;

// What was counted between two readings; a counter that went back was
// reset and counts from zero.
uint64_t counted(uint64_t then, uint64_t now) { return now >= then ? now - then : now; }

uint64_t processIn(const Snapshot &s) {
  return s.process.received[static_cast<int32_t>(ReceivedKind::kGetReply)] +
         s.process.received[static_cast<int32_t>(ReceivedKind::kUnsReply)];
}

uint64_t processOut(const Snapshot &s) {
  uint64_t out = 0;
  for (const DestinationFigures &d : s.destinations) out += d.forwarded;
  return out;
}

// The oldest filled slot of ring whose sample is at most window (and a
// little) before nowMs but old enough to measure by; -1 for none.
template <typename Known>
int64_t startOf(const std::vector<uint64_t> &times, uint64_t nowMs, uint64_t window,
                uint64_t slack, Known known) {
  int64_t best = -1;
  uint64_t bestAge = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] == 0 || times[i] > nowMs || !known(i)) continue;
    uint64_t age = nowMs - times[i];
    // The slack admits a sample taken a little early: with window 5000 and slack 500, one 5300 ms
    // old still serves.
    if (age < kShortestSpanMs || age > window + slack) continue;
    if (best < 0 || age > bestAge) {
      best = static_cast<int64_t>(i);
      bestAge = age;
    }
  }
  return best;
}

// ms must not be 0: callers pass an age of at least kShortestSpanMs or a span they have checked to
// be positive.
double perSecond(uint64_t amount, uint64_t ms) {
  return static_cast<double>(amount) * 1000.0 / static_cast<double>(ms);
}

}  // namespace

RateWindow::RateWindow() {
  fastTimes_.times.assign(kFastSamples, 0);
  slowTimes_.times.assign(kSlowSamples, 0);
}

RateWindow::Track *RateWindow::trackOf(int32_t index, const DestinationFigures &d) {
  Track &t = tracks_[index];
  // An empty ring means the entry was just made; a different name means the slot changed hands,
  // and the old counts must not mix with the new destination's.
  if (t.fast.empty() || t.node != d.node || t.service != d.service) {
    t = Track{};
    t.node = d.node;
    t.service = d.service;
    t.fast.assign(kFastSamples, Count{});
    t.slow.assign(kSlowSamples, Level{});
  }
  return &t;
}

// The catch-up measure over the interval from the track's last sample.
void RateWindow::advance(Track *t, uint64_t ms, const Count &c, int64_t records) {
  if (t->last.known && ms > t->lastMs && t->records >= 0) {
    uint64_t in = counted(t->last.in, c.in), out = counted(t->last.out, c.out);
    // The backlog reckoned from the counters between snapshots: 10 records, 3 in and 5 out leave
    // 8.
    int64_t left = std::max<int64_t>(
        t->records + static_cast<int64_t>(in) - static_cast<int64_t>(out), 0);
    // A catch-up begins when a held track with a backlog is seen to send. It is timed from the
    // previous reading, as the sends fell somewhere after that.
    if (t->catchUpStartMs == 0 && t->held && t->records > 0 && out > 0) {
      t->catchUpStartMs = t->lastMs;
      t->catchUpSent = 0;
    }
    if (t->catchUpStartMs != 0) {
      t->catchUpSent += out;
      // Averaged over the catch-up so far: started at 1000 ms, 200 sent by 1200 and 300 more by
      // 1400 make 500 in 400 ms, 1250 a second.
      if (t->catchUpSent > 0) t->catchUpPerSecond = perSecond(t->catchUpSent, ms - t->catchUpStartMs);
      if (left == 0 || out == 0) t->catchUpStartMs = 0;  // caught up, or stopped again
    }
    t->records = left;
  }
  // A snapshot's own count replaces the reckoned one; tick passes -1, which keeps it.
  if (records >= 0) t->records = records;
  t->lastMs = ms;
  t->last = c;
}

// Advances every destination of the snapshot; with fastSlot, keeps the
// counters there too.
void RateWindow::tick(const Snapshot &s, size_t *fastSlot) {
  for (const DestinationFigures &d : s.destinations) {
    auto it = tracks_.find(d.index);
    // A destination the last snapshot did not have waits for the next one.
    if (it == tracks_.end() || it->second.node != d.node || it->second.service != d.service)
      continue;
    Count c{d.stored, d.forwarded, true};
    if (fastSlot != nullptr) it->second.fast[*fastSlot] = c;
    advance(&it->second, s.monoMs, c, -1);
  }
}

void RateWindow::AddTick(const Snapshot &s) {
  tavro::MutexLock hold(&mu_);
  tick(s, nullptr);
}

void RateWindow::AddCounters(const Snapshot &s) {
  tavro::MutexLock hold(&mu_);
  size_t slot = fastTimes_.next;
  fastTimes_.times[slot] = s.monoMs;
  fastTimes_.next = (slot + 1) % kFastSamples;
  // Cleared in every track first, since tick skips destinations it cannot match; their old count
  // would otherwise be read under the slot's new time.
  for (auto &[index, t] : tracks_) t.fast[slot] = Count{};
  tick(s, &slot);
  auto p = tracks_.find(kProcessSlot);
  if (p != tracks_.end()) p->second.fast[slot] = Count{processIn(s), processOut(s), true};
}

void RateWindow::AddSnapshot(const Snapshot &s) {
  tavro::MutexLock hold(&mu_);
  size_t fast = fastTimes_.next, slow = slowTimes_.next;
  fastTimes_.times[fast] = slowTimes_.times[slow] = s.monoMs;
  fastTimes_.next = (fast + 1) % kFastSamples;
  slowTimes_.next = (slow + 1) % kSlowSamples;
  std::map<int32_t, Track> kept;
  DestinationFigures processName;
  processName.index = kProcessSlot;
  Track *p = trackOf(kProcessSlot, processName);
  Count pc{processIn(s), processOut(s), true};
  p->fast[fast] = pc;
  p->slow[slow] = Level{pc, 0};
  // Moves the track out, so p must not be used after this. Tracks not moved to kept vanish when it
  // replaces tracks_.
  kept.emplace(kProcessSlot, std::move(*p));
  for (const DestinationFigures &d : s.destinations) {
    Track *t = trackOf(d.index, d);
    Count c{d.stored, d.forwarded, true};
    t->fast[fast] = c;
    t->slow[slow] = Level{c, d.bytes};
    advance(t, s.monoMs, c, d.records);
    // Set after advance, which thus judges the interval just ended by the state at the snapshot
    // before.
    t->held = d.episodeActive || d.paused;
    kept.emplace(d.index, std::move(*t));
  }
  tracks_ = std::move(kept);
}

FlowRates RateWindow::ratesOf(const Track &t, const Count &now, uint64_t nowMs) const {
  FlowRates r;
  // Measures from the oldest usable sample to the present counters: 340 now against 100 in a
  // sample 4800 ms old is 50 a second. Without such a sample the rates stay -1.
  int64_t f = startOf(fastTimes_.times, nowMs, kFastWindowMs, 500,
                      [&](size_t i) { return t.fast[i].known; });
  if (f >= 0) {
    uint64_t ms = nowMs - fastTimes_.times[static_cast<size_t>(f)];
    r.in5s = perSecond(counted(t.fast[static_cast<size_t>(f)].in, now.in), ms);
    r.out5s = perSecond(counted(t.fast[static_cast<size_t>(f)].out, now.out), ms);
  }
  int64_t w = startOf(slowTimes_.times, nowMs, kSlowWindowMs, 2500,
                      [&](size_t i) { return t.slow[i].count.known; });
  if (w >= 0) {
    uint64_t ms = nowMs - slowTimes_.times[static_cast<size_t>(w)];
    r.in1m = perSecond(counted(t.slow[static_cast<size_t>(w)].count.in, now.in), ms);
    r.out1m = perSecond(counted(t.slow[static_cast<size_t>(w)].count.out, now.out), ms);
  }
  return r;
}

void RateWindow::Apply(Snapshot *s) const {
  tavro::MutexLock hold(&mu_);
  for (DestinationFigures &d : s->destinations) {
    auto it = tracks_.find(d.index);
    if (it == tracks_.end() || it->second.node != d.node || it->second.service != d.service)
      continue;
    const Track &t = it->second;
    d.live.rates = ratesOf(t, Count{d.stored, d.forwarded, true}, s->monoMs);
    d.live.catchUpPerSecond = t.catchUpPerSecond;
    int64_t w = startOf(slowTimes_.times, s->monoMs, kSlowWindowMs, 2500,
                        [&](size_t i) { return t.slow[i].count.known; });
    if (w >= 0) {
      uint64_t ms = s->monoMs - slowTimes_.times[static_cast<size_t>(w)];
      d.live.growthBytesPerSecond =
          static_cast<double>(d.bytes - t.slow[static_cast<size_t>(w)].bytes) * 1000.0 /
          static_cast<double>(ms);
      d.live.growthKnown = true;
    }
  }
  auto p = tracks_.find(kProcessSlot);
  if (p != tracks_.end())
    s->processLive.rates = ratesOf(p->second, Count{processIn(*s), processOut(*s), true}, s->monoMs);
}
