/*
 * Keeps the latest record counts of each destination in rings that share one slot position with
 * the ring of times. Add writes a snapshot at next_, overwriting the oldest once full, and Read
 * unrolls the rings oldest first; both hold mu_.
 */
#include "monitor/backlog_history.h"

#include <algorithm>

BacklogHistory::BacklogHistory(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 2)), times_(capacity_, 0) {}

void BacklogHistory::Add(const Snapshot &snapshot) {
  tavro::MutexLock hold(&mu_);
  size_t slot = next_;
  times_[slot] = snapshot.time;
  next_ = (next_ + 1) % capacity_;
  filled_ = std::min(filled_ + 1, capacity_);
  // Rebuilding the map drops destinations absent from the snapshot. An index that now names
  // another node or service starts a ring of -1, meaning no figure.
  std::map<int32_t, Ring> kept;
  for (const DestinationFigures &d : snapshot.destinations) {
    auto it = rings_.find(d.index);
    Ring ring;
    if (it != rings_.end() && it->second.node == d.node && it->second.service == d.service)
      ring = std::move(it->second);
    else
      ring = Ring{d.node, d.service, std::vector<int64_t>(capacity_, -1)};
    ring.values[slot] = d.records;
    kept.emplace(d.index, std::move(ring));
  }
  rings_ = std::move(kept);
}

BacklogHistory::View BacklogHistory::Read(const Snapshot &snapshot) const {
  tavro::MutexLock hold(&mu_);
  View view;
  // The oldest slot: with capacity 4 after 6 adds, next_ is 2 and filled_ 4, giving (2 + 4 - 4) %
  // 4 = 2.
  size_t first = (next_ + capacity_ - filled_) % capacity_;
  for (size_t i = 0; i < filled_; ++i) view.times.push_back(times_[(first + i) % capacity_]);
  for (const DestinationFigures &d : snapshot.destinations) {
    auto it = rings_.find(d.index);
    if (it == rings_.end() || it->second.node != d.node || it->second.service != d.service)
      continue;
    std::vector<int64_t> &out = view.records[d.index];
    for (size_t i = 0; i < filled_; ++i) out.push_back(it->second.values[(first + i) % capacity_]);
  }
  return view;
}
