// The sends that do not wait (TAVRO_SERVER_POST): each is remembered by
// the number its answer comes back under, with the line that names it,
// until the answer comes or its time-out passes. A failure is then the
// only thing written, so a sender that posts never waits on a receiver and
// still hears of what went wrong.
#ifndef TAVRO_POSTED_SENDS_H
#define TAVRO_POSTED_SENDS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/tavro/mutex.h"

namespace tavro {

class PostedSends {
 public:
  // At most max_open are remembered; the oldest beyond it is taken as
  // unanswered, so a receiver that never answers costs a bounded table.
  explicit PostedSends(size_t max_open = 4096) : max_open_(max_open) {}

  struct Unanswered {
    std::string what;  // the line that names the send
    std::string to;    // its destination, "NODE/SERVICE"
  };

  // A new send, named by what, to destination to, answered by deadline_ms
  // at the latest; its number. Those that fell out of the table come back
  // in *dropped.
  uint64_t add(std::string what, std::string to, int64_t deadline_ms,
               std::vector<Unanswered> *dropped) EXCLUDES(mu_);
  // The answer of number came: true and the send's names when it was
  // still remembered (an answer after its time-out is not).
  bool settle(uint64_t number, Unanswered *out) EXCLUDES(mu_);
  // Takes out every send whose deadline has passed at now_ms.
  std::vector<Unanswered> expire(int64_t now_ms) EXCLUDES(mu_);
  size_t open() const EXCLUDES(mu_);

 private:
  struct Entry {
    int64_t deadline_ms;
    Unanswered names;
  };
  mutable Mutex mu_;
  size_t max_open_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Entry> open_ GUARDED_BY(mu_);  // by number: oldest first
};

}  // namespace tavro

#endif
