// The backlog of every destination over the last minutes: one sample of
// its queued records every few seconds, kept in a ring per store list
// slot, so that the status page draws the last minutes at once. A slot
// that another destination takes starts a new ring.
#ifndef MONITOR_BACKLOG_HISTORY_H
#define MONITOR_BACKLOG_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "monitor/snapshot.h"
#include "platform/tavro/mutex.h"

class BacklogHistory {
 public:
  // capacity samples per destination (at least 2).
  explicit BacklogHistory(size_t capacity);

  // Adds one sample of every destination of the snapshot at its time.
  // A destination not in it is forgotten.
  void Add(const Snapshot &snapshot);

  // The sample times, oldest first, and for each destination of the
  // snapshot its records at those times (-1: not known then), by slot; a
  // slot whose ring holds another destination has no series. Taken under
  // the history's lock in one go.
  struct View {
    std::vector<uint32_t> times;
    std::map<int32_t, std::vector<int64_t>> records;
  };
  View Read(const Snapshot &snapshot) const;
  size_t capacity() const { return capacity_; }

 private:
  struct Ring {
    std::string node, service;
    std::vector<int64_t> values;  // capacity_ slots, indexed like times_
  };
  const size_t capacity_;
  mutable tavro::Mutex mu_;
  std::vector<uint32_t> times_ GUARDED_BY(mu_);  // ring of sample times
  size_t next_ GUARDED_BY(mu_) = 0;              // slot of the next sample
  size_t filled_ GUARDED_BY(mu_) = 0;
  std::map<int32_t, Ring> rings_ GUARDED_BY(mu_);
};

#endif
