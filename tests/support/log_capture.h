// Every line the library writes, kept for a test to search. A LogCapture is
// the library's one log sink while it lives, so one lives at a time (a
// fixture's, or a test's own). Lines may come from any thread.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/tavro/mutex.h"
#include "tests/support/wait_for.h"

struct LogLine {
  std::string kind;    // "MSG", "BLK", "DIAG" or "KDBG"
  std::string source;  // the service name, the diag level or ""
  int32_t id = 0;      // the message number of a DIAG line
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> Lines() const;
  // The texts of the lines of that kind and source ("": any), in order.
  std::vector<std::string> Texts(const std::string &kind, const std::string &source = "") const;
  // The number of lines whose text holds part.
  int Count(const std::string &part) const;
  bool Has(const std::string &part) const { return Count(part) > 0; }
  int CountId(int32_t id) const;
  // The first DIAG line of message number id, or null. It stays where it
  // is while more lines come.
  const LogLine *DiagWithId(int32_t id) const;
  // Waits (bounded) until count lines hold part.
  ::testing::AssertionResult WaitForLine(const std::string &part, int count = 1,
                                         std::chrono::milliseconds limit = kWaitLimit) const;
  // Every line as "KIND [source] text", for a failure message.
  std::string All() const;
  void Clear();

 private:
  static void Sink(const char *kind, const char *source, int32_t id, const char *text,
                   void *ctx);
  mutable tavro::Mutex mu_;
  std::deque<LogLine> lines_ GUARDED_BY(mu_);
};

#endif
