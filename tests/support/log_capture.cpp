/*
 * Collects the library's log lines through a callback and answers searches over them. The
 * constructor hands Sink and this object to the library; Sink appends under mu_, and the readers
 * take the same lock, so a test can search while other threads log.
 */
#include "tests/support/log_capture.h"

#include "platform/tavro/tavro_test.h"

LogCapture::LogCapture() { tavro_set_log_sink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { tavro_set_log_sink(nullptr, nullptr); }

void LogCapture::Sink(const char *kind, const char *source, int32_t id, const char *text,
                      void *ctx) {
  auto *self = static_cast<LogCapture *>(ctx);
  tavro::MutexLock hold(&self->mu_);
  // A null source is stored as "", which Texts then matches only when its source filter is empty.
  self->lines_.push_back({kind, source ? source : "", id, text});
}

std::vector<LogLine> LogCapture::Lines() const {
  tavro::MutexLock hold(&mu_);
  return std::vector<LogLine>(lines_.begin(), lines_.end());
}

std::vector<std::string> LogCapture::Texts(const std::string &kind,
                                           const std::string &source) const {
  std::vector<std::string> out;
  tavro::MutexLock hold(&mu_);
  for (const LogLine &l : lines_)
    if ((kind.empty() || l.kind == kind) && (source.empty() || l.source == source))
      out.push_back(l.text);
  return out;
}

int LogCapture::Count(const std::string &part) const {
  tavro::MutexLock hold(&mu_);
  int n = 0;
  // Counts lines, not occurrences: a text holding part twice adds one.
  for (const LogLine &l : lines_) n += l.text.find(part) != std::string::npos;
  return n;
}

int LogCapture::CountId(int32_t id) const {
  tavro::MutexLock hold(&mu_);
  int n = 0;
  for (const LogLine &l : lines_) n += l.id == id;
  return n;
}

// The returned pointer is used after the lock is released: push_back on a deque leaves it valid,
// Clear does not.
const LogLine *LogCapture::DiagWithId(int32_t id) const {
  tavro::MutexLock hold(&mu_);
  for (const LogLine &l : lines_)
    if (l.kind == "DIAG" && l.id == id) return &l;
  return nullptr;
}

::testing::AssertionResult LogCapture::WaitForLine(const std::string &part, int count,
                                                   std::chrono::milliseconds limit) const {
  ::testing::AssertionResult got =
      WaitFor([&] { return Count(part) >= count; }, limit, std::chrono::milliseconds(1));
  if (!got) got << ": " << count << " line(s) holding \"" << part << "\"";
  return got;
}

std::string LogCapture::All() const {
  std::string s;
  // Lines takes the lock and returns a copy, so the string is built without holding mu_.
  for (const LogLine &l : Lines()) s += l.kind + " [" + l.source + "] " + l.text + "\n";
  return s;
}

void LogCapture::Clear() {
  tavro::MutexLock hold(&mu_);
  lines_.clear();
}
