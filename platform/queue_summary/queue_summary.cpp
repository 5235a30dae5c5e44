#include "platform/queue_summary/queue_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"

namespace {

struct Entry {
  int64_t enqueued = 0;
  int64_t dequeued = 0;
  int32_t lastTake = 0;
  bool reported = false;
  int32_t state = 0, count = 0, countTimesRate = 0, sizeMB = 0, sizeTimesFactor = 0;
  int32_t value1 = 0, lastSend = 0;
  float rate = 0, factor = 0;
  int16_t limited = 0;
  int64_t updated = 0;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::string, Entry> g_entries;
bool g_dirty = false;
bool g_stop = false;
std::thread g_writer;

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

std::string prom_label(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void render(const std::map<std::string, Entry> &entries, std::string *json, std::string *prom) {
  nlohmann::json j;
  j["updated"] = static_cast<int64_t>(std::time(nullptr));
  j["queues"] = nlohmann::json::array();
  struct Metric {
    const char *name, *help;
    double (*get)(const Entry &);
  };
  static const Metric kMetrics[] = {
      {"tavro_queue_state", "queue state 0..7 as the forward thread computed it",
       [](const Entry &e) { return double(e.state); }},
      {"tavro_queue_records", "records in the store queue",
       [](const Entry &e) { return double(e.count); }},
      {"tavro_queue_size_mib", "store queue size in MiB", [](const Entry &e) { return double(e.sizeMB); }},
      {"tavro_queue_append_rate", "records appended per second",
       [](const Entry &e) { return double(e.rate); }},
      {"tavro_queue_fill_ratio", "fill of the maximum queue file size, 0..1",
       [](const Entry &e) { return double(e.factor); }},
      {"tavro_queue_enqueued_total", "records stored since the process started",
       [](const Entry &e) { return double(e.enqueued); }},
      {"tavro_queue_dequeued_total", "records taken since the process started",
       [](const Entry &e) { return double(e.dequeued); }},
      {"tavro_queue_last_send_seconds", "time of the last successful send",
       [](const Entry &e) { return double(e.lastSend); }},
  };
  for (const auto &[name, e] : entries) {
    j["queues"].push_back({{"name", name},
                           {"reported", e.reported},
                           {"state", e.state},
                           {"records", e.count},
                           {"records_times_rate", e.countTimesRate},
                           {"append_rate", e.rate},
                           {"size_mib", e.sizeMB},
                           {"size_times_fill", e.sizeTimesFactor},
                           {"fill_ratio", e.factor},
                           {"fill_percent", e.value1},
                           {"size_limited", e.limited != 0},
                           {"last_send", e.lastSend},
                           {"enqueued", e.enqueued},
                           {"dequeued", e.dequeued},
                           {"last_take", e.lastTake},
                           {"updated", e.updated}});
  }
  *json = j.dump(2) + "\n";
  prom->clear();
  for (const Metric &m : kMetrics) {
    *prom += std::string("# HELP ") + m.name + " " + m.help + "\n# TYPE " + m.name +
             (std::string(m.name).find("_total") != std::string::npos ? " counter\n" : " gauge\n");
    for (const auto &[name, e] : entries) {
      char value[64];
      std::snprintf(value, sizeof value, "%.17g", m.get(e));
      *prom += std::string(m.name) + "{queue=\"" + prom_label(name) + "\"} " + value + "\n";
    }
  }
}

void publish_locked(std::unique_lock<std::mutex> &lock) {
  std::map<std::string, Entry> snapshot = g_entries;
  g_dirty = false;
  lock.unlock();
  std::string json, prom;
  render(snapshot, &json, &prom);
  std::string dir = tavro::data_dir();
  bool ok = replace_file(dir + "queue_status.json", json) &&
            replace_file(dir + "queue_status.prom", prom);
  lock.lock();
  if (!ok) g_dirty = true;  // tried again at the next tick
}

void writer_loop() {
  std::unique_lock<std::mutex> lock(g_mu);
  while (!g_stop) {
    g_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_stop; });
    if (g_dirty && !g_stop) publish_locked(lock);
  }
}

// Called with g_mu held after a change.
void changed_locked() {
  g_dirty = true;
  if (!g_writer.joinable()) {
    g_stop = false;
    g_writer = std::thread(writer_loop);
  }
}

std::string name_of(const char *queueName) { return queueName ? queueName : ""; }

}  // namespace

extern "C" int32_t CalculateEnqueueMessages(const char *queueName, int32_t count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_entries[name_of(queueName)].enqueued += count;
  changed_locked();
  return 0;
}

extern "C" int32_t CalculateDequeueMessages(const char *queueName, int32_t count, int32_t lastTake) {
  std::lock_guard<std::mutex> lock(g_mu);
  Entry &e = g_entries[name_of(queueName)];
  e.dequeued += count;
  if (count > 0) e.lastTake = lastTake;
  changed_locked();
  return 0;
}

extern "C" int32_t UpdateSFQueueEntry(const char *queueName, int32_t state, int32_t count,
                                      int32_t countTimesRate, float rate, int32_t sizeMB,
                                      int32_t sizeTimesFactor, float factor, int32_t value1,
                                      int16_t limited, int32_t lastSend) {
  std::lock_guard<std::mutex> lock(g_mu);
  Entry &e = g_entries[name_of(queueName)];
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
  e.updated = static_cast<int64_t>(std::time(nullptr));
  changed_locked();
  return 0;
}

extern "C" void QueueSummaryShutdown(void) {
  std::thread writer;
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_stop = true;
    writer.swap(g_writer);
  }
  g_cv.notify_all();
  if (writer.joinable()) writer.join();
  std::unique_lock<std::mutex> lock(g_mu);
  if (g_dirty) publish_locked(lock);
  g_stop = false;
}
