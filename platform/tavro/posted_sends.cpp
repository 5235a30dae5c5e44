#include "platform/tavro/posted_sends.h"

#include <utility>

namespace tavro {

uint64_t PostedSends::add(std::string what, std::string to, int64_t deadline_ms,
                          std::vector<Unanswered> *dropped) {
  MutexLock lock(&mu_);
  while (!open_.empty() && open_.size() >= max_open_) {
    dropped->push_back(std::move(open_.begin()->second.names));
    open_.erase(open_.begin());
  }
  uint64_t number = ++next_;
  open_.emplace(number, Entry{deadline_ms, Unanswered{std::move(what), std::move(to)}});
  return number;
}

bool PostedSends::settle(uint64_t number, Unanswered *out) {
  MutexLock lock(&mu_);
  auto it = open_.find(number);
  if (it == open_.end()) return false;
  *out = std::move(it->second.names);
  open_.erase(it);
  return true;
}

// Deadlines are not in the order of the numbers (time-outs differ), so the
// whole table is looked at; it is small, and this runs once per post.
std::vector<PostedSends::Unanswered> PostedSends::expire(int64_t now_ms) {
  MutexLock lock(&mu_);
  std::vector<Unanswered> out;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.deadline_ms > now_ms) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second.names));
    it = open_.erase(it);
  }
  return out;
}

size_t PostedSends::open() const {
  MutexLock lock(&mu_);
  return open_.size();
}

}  // namespace tavro
