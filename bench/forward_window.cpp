// The windowed drain beside raw NATS: a store queue filled while its
// ForwardThread did not run (100000 records of 300 B; 20000 of 16 KiB) is
// forwarded through the window (forward_window, default 256) to a
// receiving service through the messaging server, and the same number of
// messages of the same size is published raw, pipelined, to a plain NATS
// subscriber in the same run. Prints both rates, their ratio, the drain
// one at a time (window 1) for comparison, and the ForwardThread's own CPU
// per message (its thread's ticks; the connection's reader and flusher
// threads are not in it).
// Needs TAVRO_NATS_URL (./run bench sets it). Every wait is bounded; data
// goes to a temporary directory that is removed afterwards.
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "forward/forward_codes.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "lists/store_list.h"
#include "platform/queue_summary/queue_summary.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/settings.h"
#include "queues/queue_codes.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "queues/stored_record.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::atomic<long> gReceived{0};
std::atomic<bool> gStop{false};
std::atomic<long> gCounted{0};

void receive() {
  StatusBlock b;
  char *msg = nullptr;
  while (!gStop)
    if (TAVRO_SERVER_RECEIVE(20, &msg, &b) > 0) gReceived++;
}

bool waitFor(const std::atomic<long> &counter, long target, double maxSeconds) {
  auto start = Clock::now();
  while (counter.load() < target) {
    if (secondsSince(start) > maxSeconds) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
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

// User and system ticks of one thread of this process.
long long threadTicks(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::atoll(f.c_str());
  return ticks;
}

struct Drain {
  double rate = -1;
  double cpuUs = -1;  // the ForwardThread's CPU per message
};

// Fills the queue of a new index while no thread runs, then forwards it.
Drain drain(int32_t index, const std::string &dir, const ServiceAddress &dest, size_t bytes,
            int count) {
  Drain out;
  StoreListEntry &e = gStoreList.entries[index];
  memset(&e, 0, sizeof e);
  snprintf(e.FileName, sizeof e.FileName, "%sTAVRO_STORE_WINDOW%d.RX", dir.c_str(), index);
  e.FileHandle = -1;
  e.msgDest = dest;
  e.existsInList = e.existsInDisk = 1;
  e.maxPeriod = gProcess.maxTimeInQueue;
  if (gStoreList.count <= index) gStoreList.count = index + 1;
  StatusBlock s;
  CreateSFQueue(e.FileName, index, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "", &s);
  if (tavro_failed(&s)) return out;
  std::vector<char> record(storedRecordLength(static_cast<uint32_t>(bytes)));
  std::vector<char> msg = message(dest, bytes);
  for (int i = 0; i < count; i++) {
    tavro::wr32(msg.data() + TAVRO_OFF_TRANSNUM, TAVRO_SERVER_GENERATE_TRANSNUM());
    encodeStoredRecord(tavro_now(), msg.data(), static_cast<uint32_t>(bytes), record.data());
    EnqueueSFMessage(index, static_cast<int32_t>(record.size()), record.data(), &s);
    if (tavro_failed(&s)) return out;
  }
  long target = gReceived.load() + count;
  auto start = Clock::now();
  SpawnForwardThread(index, e, &s);
  if (tavro_failed(&s)) return out;
  uint32_t tid = 0;
  for (int i = 0; i < 10000 && tid == 0; i++) {
    ForwardEntryView v;
    tid = ReadForwardEntry(index, &v) ? v.threadId : 0;
    if (tid == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (!waitFor(gReceived, target, 240)) return out;
  out.rate = count / secondsSince(start);
  long long ticks = tid != 0 ? threadTicks(tid) : -1;
  if (ticks >= 0) out.cpuUs = static_cast<double>(ticks) * 1e6 / sysconf(_SC_CLK_TCK) / count;
  return out;
}

void counted(natsConnection *, natsSubscription *, natsMsg *m, void *) {
  gCounted.fetch_add(1, std::memory_order_relaxed);
  natsMsg_Destroy(m);
}

// Raw pipelined publishes of count messages of `bytes`, timed until the
// subscriber has counted them all; msg/s, or -1.
double rawPipelined(const char *url, size_t bytes, int count) {
  natsConnection *pub = nullptr, *sub = nullptr;
  natsSubscription *s = nullptr;
  std::string subject = "bench.window." + std::to_string(getpid());
  double rate = -1;
  if (natsConnection_ConnectTo(&pub, url) == NATS_OK &&
      natsConnection_ConnectTo(&sub, url) == NATS_OK &&
      natsConnection_Subscribe(&s, sub, subject.c_str(), counted, nullptr) == NATS_OK &&
      natsSubscription_SetPendingLimits(s, -1, -1) == NATS_OK &&
      natsConnection_Flush(sub) == NATS_OK) {
    std::vector<char> msg(bytes, 'x');
    gCounted = 0;
    auto start = Clock::now();
    bool ok = true;
    for (int i = 0; ok && i < count; i++)
      ok = natsConnection_Publish(pub, subject.c_str(), msg.data(), static_cast<int>(bytes)) ==
           NATS_OK;
    if (ok && natsConnection_Flush(pub) == NATS_OK && waitFor(gCounted, count, 60))
      rate = count / secondsSince(start);
  }
  natsSubscription_Destroy(s);
  natsConnection_Destroy(pub);
  natsConnection_Destroy(sub);
  return rate;
}

}  // namespace

int main() {
  RegisterForwardCodeTexts();
  RegisterQueueCodeTexts();
  const char *url = getenv("TAVRO_NATS_URL");
  if (url == nullptr || *url == '\0') {
    std::printf("forward window: skipped, needs TAVRO_NATS_URL\n");
    return 0;
  }
  char tmpl[] = "/tmp/bench_forward_window.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = std::string(tmpl) + "/";
  setenv("TAVRO_DATA_DIR", dir.c_str(), 1);
  setenv("TAVRO_LOG_DIR", dir.c_str(), 1);
  tavro::reload_settings();

  std::string rx = "WINRX" + std::to_string(getpid() % 100000);
  StatusBlock s;
  ServiceAddress self{};
  TAVRO_SERVER_INIT(4, rx.c_str(), &self, &s);
  if (tavro_failed(&s)) {
    std::printf("forward window: registration failed (%d)\n", s.code[0]);
    return 1;
  }
  SetDefaultProcessSettings("BENCHWIN", self.node);
  const int32_t window = gProcess.forwardWindow;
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
  rawPipelined(url, 300, 2000);  // warm-up: connections, caches
  for (const Case &c : cases) {
    double raw = rawPipelined(url, c.bytes, c.count);
    gProcess.forwardWindow = window;
    Drain windowed = drain(index++, dir, self, c.bytes, c.count);
    gProcess.forwardWindow = 1;
    Drain single = drain(index++, dir, self, c.bytes, c.count / 10);
    if (raw <= 0 || windowed.rate <= 0 || single.rate <= 0) {
      std::printf("forward window %-6s failed\n", c.name);
      status = 1;
      continue;
    }
    std::printf("forward window %-6s x %6d: window %d %8.0f msg/s; raw NATS pipelined %8.0f "
                "msg/s; ratio %.2f; window 1 %7.0f msg/s; ForwardThread CPU %.1f us/msg\n",
                c.name, c.count, window, windowed.rate, raw, windowed.rate / raw, single.rate,
                windowed.cpuUs);
  }
  StopForwardThreads();
  gStop = true;
  receiver.join();
  TAVRO_SERVER_EXIT(&s);
  ResetSFQueuesForTest();
  QueueSummaryShutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
