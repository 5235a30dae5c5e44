// The lines for messages the library refuses before its application sees
// them. A flood of junk must cost no more than the refusal itself: each
// sender gets at most one line a period, and the next line it gets says
// how many were left out in between.
#ifndef TAVRO_REJECT_LOG_H
#define TAVRO_REJECT_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/tavro/mutex.h"

namespace tavro {

class RejectLog {
 public:
  // Senders beyond max_senders share one line a period.
  explicit RejectLog(size_t max_senders = 256) : max_senders_(max_senders) {}
  // The line to write for sender now (its text, with the count of lines
  // left out since the last one), or an empty text when it is left out.
  // sender is printable text already. period_ms 0 writes every line.
  std::string line(const std::string &sender, const std::string &text, int64_t now_ms,
                   int64_t period_ms);
  // line() on the steady clock and the setting reject_log_ms, written to
  // the process log.
  void note(const std::string &sender, const std::string &text);

 private:
  struct Entry {
    int64_t last_ms = 0;
    uint64_t left_out = 0;
  };
  Mutex mu_;
  const size_t max_senders_;
  std::unordered_map<std::string, Entry> senders_ GUARDED_BY(mu_);
};

// The sender of a refused message as a line names it: the message source
// of a frame long enough to hold one, else the subject it came on.
std::string reject_sender(const char *msg, size_t len, const char *subject);

}  // namespace tavro

#endif
