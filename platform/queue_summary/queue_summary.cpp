#include "platform/queue_summary/queue_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/queue_summary/status_text.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/settings.h"

namespace {

using qsum::QueueFigures;

// Queues are never forgotten, so a queue keeps its slot: the writer's copy
// takes the figures as one block and only the names it has not seen yet.
// Reports look a name up without making a string of it.
tavro::Mutex g_mu;
tavro::CondVar g_cv;
std::map<std::string, size_t, std::less<>> g_slots GUARDED_BY(g_mu);
std::vector<std::string> g_names GUARDED_BY(g_mu);
std::vector<QueueFigures> g_figures GUARDED_BY(g_mu);
bool g_dirty GUARDED_BY(g_mu) = false;
bool g_stop GUARDED_BY(g_mu) = false;
std::thread g_writer GUARDED_BY(g_mu);

// The writer's copy; only the writer (or a shutdown, after the writer has
// ended) touches it.
struct Snapshot {
  std::vector<std::string> names;
  std::vector<QueueFigures> figures;
  std::vector<size_t> order;  // slots by name
  std::string json, prom;
} g_snapshot;

// Stops the writer before the process's globals go away.
struct WriterGuard {
  ~WriterGuard() { QueueSummaryShutdown(); }
} g_guard;

// Replaces path with text: a temporary file beside it, then a rename.
bool replace_file(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// The lock is released while the files are made.
void publish_locked() REQUIRES(g_mu) {
  Snapshot &s = g_snapshot;
  size_t known = s.names.size();
  s.names.insert(s.names.end(), g_names.begin() + static_cast<std::ptrdiff_t>(known), g_names.end());
  s.figures = g_figures;
  g_dirty = false;
  g_mu.Unlock();
  if (s.order.size() != s.names.size()) {
    s.order.resize(s.names.size());
    for (size_t i = 0; i < s.order.size(); ++i) s.order[i] = i;
    std::sort(s.order.begin(), s.order.end(),
              [&](size_t a, size_t b) { return s.names[a] < s.names[b]; });
  }
  qsum::RenderStatus({&s.names, &s.figures, &s.order}, static_cast<int64_t>(std::time(nullptr)),
                     &s.json, &s.prom);
  std::string dir = tavro::data_dir();
  bool ok = replace_file(dir + "queue_status.json", s.json) &&
            replace_file(dir + "queue_status.prom", s.prom);
  g_mu.Lock();
  if (!ok) g_dirty = true;  // tried again at the next tick
}

void writer_loop() EXCLUDES(g_mu) {
  tavro::MutexLock lock(&g_mu);
  while (!g_stop) {
    auto tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!g_stop && g_cv.WaitUntil(&g_mu, tick)) {
    }
    if (g_dirty && !g_stop) publish_locked();
  }
}

// After a change.
void changed_locked() REQUIRES(g_mu) {
  g_dirty = true;
  // Not while a shutdown is under way: it writes the files itself, and a
  // writer started then would end at once and never be started again.
  if (!g_writer.joinable() && !g_stop) {
    g_stop = false;
    g_writer = std::thread(writer_loop);
  }
}

// The figures of a queue, made on its first report.
QueueFigures &figures_locked(const char *queueName) REQUIRES(g_mu) {
  assert(g_slots.size() == g_names.size() && g_names.size() == g_figures.size());
  std::string_view name = queueName ? queueName : "";
  auto it = g_slots.find(name);
  if (it != g_slots.end()) return g_figures[it->second];
  g_slots.emplace(std::string(name), g_figures.size());
  g_names.emplace_back(name);
  return g_figures.emplace_back();
}

}  // namespace

extern "C" int32_t CalculateEnqueueMessages(const char *queueName, int32_t count) {
  tavro::MutexLock lock(&g_mu);
  figures_locked(queueName).enqueued += count;
  changed_locked();
  return 0;
}

extern "C" int32_t CalculateDequeueMessages(const char *queueName, int32_t count, int32_t lastTake) {
  tavro::MutexLock lock(&g_mu);
  QueueFigures &e = figures_locked(queueName);
  e.dequeued += count;
  if (count > 0) e.lastTake = lastTake;
  changed_locked();
  return 0;
}

extern "C" int32_t UpdateSFQueueEntry(const char *queueName, int32_t state, int32_t count,
                                      int32_t countTimesRate, float rate, int32_t sizeMB,
                                      int32_t sizeTimesFactor, float factor, int32_t value1,
                                      int16_t limited, int32_t lastSend) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  tavro::MutexLock lock(&g_mu);
  QueueFigures &e = figures_locked(queueName);
  e.reported = true;
  e.state = state;
  e.count = count;
  e.countTimesRate = countTimesRate;
  e.rate = rate;
  e.sizeMB = sizeMB;
  e.sizeTimesFactor = sizeTimesFactor;
  e.factor = factor;
  e.value1 = value1;
  e.limited = limited;
  e.lastSend = lastSend;
  e.updated = now;
  changed_locked();
  return 0;
}

extern "C" void QueueSummaryShutdown(void) {
  std::thread writer;
  {
    tavro::MutexLock lock(&g_mu);
    g_stop = true;
    writer.swap(g_writer);
  }
  g_cv.SignalAll();
  if (writer.joinable()) writer.join();
  tavro::MutexLock lock(&g_mu);
  if (g_dirty) publish_locked();
  g_stop = false;
}
