// Forwarding figures, each beside its limit:
//  - drain rate after an outage: a store queue filled while the thread did
//    not run (100000 records of 300 B; 20000 of 16 KiB), then forwarded to a
//    receiving service, beside the library's own acknowledged send rate of
//    the same messages in the same run (goal: ratio >= 0.8);
//  - 15000 idle destinations: the time to make their queues and start
//    their threads (goal < 2 s), the resident memory (goal < 300 MiB) and
//    the idle CPU over 10 s (goal < 1% of one core).
// Over NATS when TAVRO_NATS_URL is set (./run bench sets it), else over the
// in-process transport. Every wait is bounded; data goes to a temporary
// directory that is removed afterwards.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base_codes.h"
#include "base/process.h"
#include "forward/forward_codes.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "forward/forward_thread.h"
#include "forward/queue_report.h"
#include "forward/queue_report_testing.h"
#include "lists/list_codes.h"
#include "lists/store_list.h"
#include "platform/queue_summary/queue_summary.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_test.h"
#include "queues/queue_codes.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "queues/stored_record.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::atomic<long> gReceived{0};
std::atomic<bool> gStop{false};

void receive() {
  StatusBlock b;
  char *msg = nullptr;
  while (!gStop)
    if (TAVRO_SERVER_RECEIVE(20, &msg, &b) > 0) gReceived++;
}

bool waitReceived(long target, double maxSeconds) {
  auto start = Clock::now();
  while (gReceived.load() < target) {
    if (secondsSince(start) > maxSeconds) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A message of `total` bytes (header, then filler) for dest.
std::vector<char> message(const ServiceAddress &dest, size_t total) {
  std::vector<char> m(total, 'x');
  memset(m.data(), 0, TAVRO_HDR_SIZE);
  tavro::wr16(m.data() + TAVRO_OFF_SIG, TAVRO_MSG_SIG);
  tavro::wr32(m.data() + TAVRO_OFF_SIZE, static_cast<uint32_t>(total));
  tavro::wr32(m.data() + TAVRO_OFF_TRANSTYPE, TAVRO_TT_MSG);
  tavro::wr32(m.data() + TAVRO_OFF_MSGTYPE, TAVRO_MT_NOTIF);
  memcpy(m.data() + TAVRO_OFF_MSGDEST, &dest, sizeof dest);
  return m;
}

void setEntry(int32_t index, const std::string &fileName, const ServiceAddress &dest) {
  StoreListEntry &e = gStoreList.entries[index];
  memset(&e, 0, sizeof e);
  snprintf(e.FileName, sizeof e.FileName, "%s", fileName.c_str());
  e.FileHandle = -1;
  e.msgDest = dest;
  e.existsInList = 1;
  e.existsInDisk = 1;
  e.maxPeriod = gProcess.maxTimeInQueue;
  if (gStoreList.count <= index) gStoreList.count = index + 1;
}

bool makeQueue(int32_t index) {
  StatusBlock s;
  CreateSFQueue(gStoreList.entries[index].FileName, index, MAX_SF_MESSAGE_SIZE,
                MAX_SF_MESSAGE_SIZE, 0, "", "", "", &s);
  return !tavro_failed(&s);
}

// Fills a queue while no thread runs, then forwards it; returns msg/s.
double drain(int32_t index, const std::string &dir, const ServiceAddress &dest, size_t bytes,
             int count) {
  setEntry(index, dir + "TAVRO_STORE_DRAIN" + std::to_string(index) + ".RX", dest);
  if (!makeQueue(index)) return -1;
  std::vector<char> record(storedRecordLength(static_cast<uint32_t>(bytes)));
  uint32_t storeTime = tavro_now();
  std::vector<char> msg = message(dest, bytes);
  for (int i = 0; i < count; i++) {
    tavro::wr32(msg.data() + TAVRO_OFF_TRANSNUM, TAVRO_SERVER_GENERATE_TRANSNUM());
    encodeStoredRecord(storeTime, msg.data(), static_cast<uint32_t>(bytes), record.data());
    StatusBlock s;
    EnqueueSFMessage(index, static_cast<int32_t>(record.size()), record.data(), &s);
    if (tavro_failed(&s)) return -1;
  }
  long target = gReceived.load() + count;
  auto start = Clock::now();
  StatusBlock s;
  SpawnForwardThread(index, gStoreList.entries[index], &s);
  if (tavro_failed(&s) || !waitReceived(target, 240)) return -1;
  return count / secondsSince(start);
}

// The library's acknowledged sends of the same message, one at a time.
double rawSends(const ServiceAddress &dest, size_t bytes, int count) {
  std::vector<char> msg = message(dest, bytes);
  long target = gReceived.load() + count;
  auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    StatusBlock s;
    TAVRO_SERVER_SEND(gProcess.sendTimeout, msg.data(), &s);
    if (tavro_failed(&s)) return -1;
  }
  if (!waitReceived(target, 60)) return -1;
  return count / secondsSince(start);
}

void quietSummary(int32_t, QueueSummary *, StatusBlock *status) { TAVRO_SERVER_INITBLK(status); }
QueueState quietState(QueueMode, QueueState, float, int32_t, int16_t) {
  return QueueState::kNormal;
}
void quietDequeued(const char *, int32_t, uint32_t) {}
void quietUpdate(const char *, int32_t, int32_t, int32_t, float, int32_t, int32_t, float,
                 int32_t, int16_t, int32_t) {}
const QueueReportCalls kQuietReports = {quietSummary, quietState, quietDequeued, quietUpdate};

// True once every thread of indexes [0, n) has found its entry.
bool allStarted(int32_t n) {
  int32_t started = 0;
  for (int32_t i = 0; i < n; i++) {
    ForwardEntryView v;
    if (ReadForwardEntry(i, &v) && v.threadId != 0) started++;
  }
  return started == n;
}

double idleCpuPercent(int seconds) {
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (cpuSeconds() - cpu0) / secondsSince(start) * 100.0;
}

// 15000 idle destinations: their start-up (queues made, threads spawned,
// every thread started), then their resident memory and CPU over 10 s.
int manyDestinations(const std::string &dir, const ServiceAddress &dest) {
  constexpr int kDestinations = 15000;
  constexpr int kIdleSeconds = 10;
  std::filesystem::create_directories(dir + "many");
  long rssBefore = rssKiB();
  auto start = Clock::now();
  for (int32_t i = 0; i < kDestinations; i++) {
    ServiceAddress d = dest;
    snprintf(d.service, sizeof d.service, "RX%d", i);
    setEntry(i, dir + "many/TAVRO_STORE_" + d.node + "." + d.service, d);
    if (!makeQueue(i)) {
      std::printf("15000 destinations: queue %d could not be made\n", i);
      return 1;
    }
  }
  double queues = secondsSince(start);
  auto spawnStart = Clock::now();
  for (int32_t i = 0; i < kDestinations; i++) {
    StatusBlock s;
    SpawnForwardThread(i, gStoreList.entries[i], &s);
    if (tavro_failed(&s)) {
      std::printf("15000 destinations: thread %d could not be started (%d)\n", i, s.code[0]);
      return 1;
    }
  }
  double spawned = secondsSince(spawnStart);
  while (!allStarted(kDestinations) && secondsSince(spawnStart) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double threads = secondsSince(spawnStart);
  double startup = queues + threads;
  std::printf("15000 destinations: start-up %.2f s (queues %.2f s, spawn %.2f s, every "
              "thread started %.2f s); goal < 2 s: %s\n",
              startup, queues, spawned, threads, startup < 2.0 ? "met" : "NOT met");
  // Every thread has made its first pass (the first waits end within 1 s).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss = rssKiB();
  double idle = idleCpuPercent(kIdleSeconds);
  std::printf("15000 destinations: resident memory %.1f MiB (+%.1f MiB, %.1f KiB each); "
              "goal < 300 MiB: %s\n",
              rss / 1024.0, (rss - rssBefore) / 1024.0,
              static_cast<double>(rss - rssBefore) / kDestinations,
              rss / 1024.0 < 300 ? "met" : "NOT met");
  std::printf("15000 destinations: idle CPU over %d s %.2f%% of one core; goal < 1%%: %s\n",
              kIdleSeconds, idle, idle < 1.0 ? "met" : "NOT met");
  // The same without the queue summary library and queue summaries: what
  // the threads' own waits and queue reads cost.
  SetQueueReportCalls(&kQuietReports);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double quiet = idleCpuPercent(5);
  SetQueueReportCalls(nullptr);
  std::printf("15000 destinations: idle CPU without queue reports %.2f%% of one core\n", quiet);
  auto stopStart = Clock::now();
  StopForwardThreads();
  std::printf("15000 destinations: all threads ended in %.2f s\n", secondsSince(stopStart));
  return 0;
}

}  // namespace

int main() {
  RegisterForwardCodeTexts();
  RegisterListCodeTexts();
  RegisterQueueCodeTexts();
  RegisterBaseCodeTexts();
  const char *url = getenv("TAVRO_NATS_URL");
  bool nats = url != nullptr && *url != '\0';
  char tmpl[] = "/tmp/bench_forward.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = std::string(tmpl) + "/";
  setenv("TAVRO_DATA_DIR", dir.c_str(), 1);
  setenv("TAVRO_LOG_DIR", dir.c_str(), 1);  // 30000 start lines stay out of the way
  tavro::reload_settings();
  if (!nats) tavro_test_use_loopback();
  std::printf("transport: %s\n", nats ? "NATS" : "in-process (TAVRO_NATS_URL not set)");

  std::string rx = "BENCHRX" + std::to_string(getpid() % 100000);
  StatusBlock s;
  ServiceAddress self{};
  TAVRO_SERVER_INIT(4, rx.c_str(), &self, &s);
  if (tavro_failed(&s)) {
    std::printf("registration failed (%d)\n", s.code[0]);
    return 1;
  }
  SetDefaultProcessSettings("BENCHSVC", self.node);
  InitSFQueues(&s);
  InitForwardRegistry();
  clearStoreList(&gStoreList);
  std::thread receiver(receive);

  struct Case {
    const char *name;
    size_t bytes;
    int count;
  } cases[] = {{"300 B", 300, 100000}, {"16 KiB", 16384, 20000}};
  int status = 0;
  int32_t index = 0;
  if (nats) rawSends(self, 300, 2000);  // warm-up: connections, caches
  for (const Case &c : cases) {
    if (!nats) {
      // The in-process transport does not wait for the receiver.
      std::printf("drain %-6s skipped: needs TAVRO_NATS_URL\n", c.name);
      continue;
    }
    double raw = rawSends(self, c.bytes, c.count / 4);
    double drained = drain(index++, dir, self, c.bytes, c.count);
    if (raw <= 0 || drained <= 0) {
      std::printf("drain %-6s failed\n", c.name);
      status = 1;
      continue;
    }
    std::printf("drain %-6s x %6d: %8.0f msg/s; library sends %8.0f msg/s; ratio %.2f "
                "(goal >= 0.8: %s)\n",
                c.name, c.count, drained, raw, drained / raw,
                drained / raw >= 0.8 ? "met" : "NOT met");
  }
  StopForwardThreads();
  ResetSFQueuesForTest();
  InitSFQueues(&s);
  clearStoreList(&gStoreList);
  // The receiver polls: it would be most of the idle figure.
  gStop = true;
  receiver.join();
  status |= manyDestinations(dir, self);

  TAVRO_SERVER_EXIT(&s);
  ResetSFQueuesForTest();
  QueueSummaryShutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
