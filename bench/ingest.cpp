// Ingest of the storing path at speed, measured in one run:
//   streamed: dlgp_sim --load sends GET replies on a stream (window 256, or
//             argv[1]) to
//             a store_process through the nats-server, at 300 B and 16 KiB,
//             under queue_sync batched and every; the rate counts replies
//             acknowledged, so stored (and under every, synced);
//   cpu:      the store_process's CPU time (user + system) per reply;
//   grouped:  raw appends to a store queue under every with one fdatasync
//             per group of 256, the floor of group commit on this disk;
//   burst:    5000 GET requests from 50 senders at once to a store_process,
//             its DLGP service away (each request changes the scan list): the time until the last is
//             acknowledged, and the slowest acknowledgement (goal: under the
//             gateway's 3 s time-out); again with one message per batch, a
//             save per request, as before saves were coalesced.
// Goals: batched >= 109000/s at 300 B and 17000/s at 16 KiB; every >= 0.8
// of batched; store CPU <= 10 us per reply at 300 B. Needs TAVRO_NATS_URL
// (./run bench starts a server); the data goes to a temporary directory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "queues/stored_record.h"
#include "bench/store_load.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kGroup = 256;
std::string gWindow = "256";  // dlgp_sim --window, argv[1] overrides

using bench::address;
using bench::binDir;
using bench::cpuSeconds;
using bench::getRequest;

// Records per second appended under every, one fdatasync per kGroup.
double groupedAppendRate(const std::string &dir, uint32_t bytes, int n) {
  setenv("TAVRO_QUEUE_SYNC", "every", 1);
  tavro::reload_settings();
  void *obj = nullptr;
  sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &obj);
  std::unique_ptr<sfq::ISFQueueWriter> w(static_cast<sfq::ISFQueueWriter *>(obj));
  std::string file = dir + "TAVRO_STORE_BENCH.GROUPED" + std::to_string(bytes);
  if (!w || w->Initialize("grouped", file, kMaxStoredMessageSize, kMaxStoredMessageSize, 0, "",
                          "", "", 0) != 0)
    return 0;
  std::vector<char> record(storedRecordLength(bytes), 'r');
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    w->AppendGrouped(record.data(), static_cast<int32_t>(record.size()));
    if ((i + 1) % kGroup == 0 || i + 1 == n) w->Sync();
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Streamed {
  double rate = 0;
  double cpuUsPerReply = 0;
  unsigned long long replies = 0, failed = 0;
};

// Parses "dlgp_sim load: replies=N failed=M ... rate=R/s".
void readSummary(const std::string &out, Streamed *s) {
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    if (line.find("dlgp_sim load:") == std::string::npos) continue;
    const char *p = line.c_str();
    if (const char *r = std::strstr(p, "replies=")) s->replies = std::strtoull(r + 8, nullptr, 10);
    if (const char *r = std::strstr(p, "failed=")) s->failed = std::strtoull(r + 7, nullptr, 10);
    if (const char *r = std::strstr(p, "rate=")) s->rate = std::atof(r + 5);
  }
}


// store_process and dlgp_sim --load as children under the policy; a GET
// from this process starts the load.
Streamed streamedRate(const std::string &node, const std::string &dir, const char *policy,
                      uint32_t bytes, int n) {
  static int round = 0;
  std::string svc = "IN" + std::to_string(getpid() % 10000) + "R" + std::to_string(++round);
  std::string out = dir + "load_" + svc + ".out";
  std::string data = dir + svc + "/";
  std::filesystem::create_directories(data);
  setenv("TAVRO_QUEUE_SYNC", policy, 1);
  setenv("TAVRO_DATA_DIR", data.c_str(), 1);
  tavro::reload_settings();
  bench::StoreLoad load = bench::startStoreLoad(dir, svc, out, n, bytes, gWindow.c_str());
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, "BENCH_CLIENT", &self, &blk);
  bench::awaitStoreLoad(load, node, svc);
  double cpuBefore = cpuSeconds(load.store);
  bench::runStoreLoad(load, node, self);
  Streamed s;
  double cpu = cpuSeconds(load.store) - cpuBefore;
  bench::endStoreLoad(load);
  TAVRO_SERVER_EXIT(&blk);
  readSummary(out, &s);
  s.cpuUsPerReply = s.replies ? cpu * 1e6 / static_cast<double>(s.replies) : 0;
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return s;
}


struct Burst {
  double seconds = 0, slowest = 0;
  int failed = 0;
};

// kGets GET requests from kSenders threads at once, each sent one at a time
// with a 3 s time-out, to a store_process whose DLGP service is away (the
// pass-on fails at once): what is measured is the store's own work.
// batchMessages 1: one message a batch, so one save per request, as
// before saves were coalesced.
Burst getBurst(const std::string &node, const std::string &dir, int batchMessages) {
  constexpr int kGets = 5000, kSenders = 50;
  std::string svc = "GB" + std::to_string(getpid() % 10000) + "B" + std::to_string(batchMessages);
  std::string data = dir + svc + "/";
  std::filesystem::create_directories(data);
  setenv("TAVRO_QUEUE_SYNC", "batched", 1);
  setenv("TAVRO_DATA_DIR", data.c_str(), 1);
  setenv("TAVRO_STORE_BATCH_MESSAGES", std::to_string(batchMessages).c_str(), 1);
  tavro::reload_settings();
  std::fflush(stdout);
  pid_t store = fork();
  if (store == 0) {
    freopen((dir + "store.out").c_str(), "a", stdout);
    freopen((dir + "store.out").c_str(), "a", stderr);
    execl((binDir() + "/store_process").c_str(), "store_process", svc.c_str(), nullptr);
    _exit(127);
  }
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, "BENCH_BURST", &self, &blk);
  std::string storeSvc = svc + "_ST";
  for (int i = 0; i < 200; i++) {
    StatusBlock a;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), storeSvc.c_str(), &a);
    if (!tavro_failed(&a)) break;
    usleep(50000);
  }
  std::atomic<int> next{0}, failed{0};
  std::vector<double> slowest(kSenders, 0);
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.emplace_back([&, t] {
      for (int i = next++; i < kGets; i = next++) {
        char *get = getRequest(self, address(node, storeSvc), address(node, "BURST_IN"), 1000 + i, 36000);
        auto sent = Clock::now();
        StatusBlock b;
        TAVRO_SERVER_SEND(30, get, &b);
        slowest[t] = std::max(slowest[t],
                              std::chrono::duration<double>(Clock::now() - sent).count());
        if (tavro_failed(&b)) failed++;
        TAVRO_SERVER_FREEMSG(get);
      }
    });
  for (std::thread &t : senders) t.join();
  Burst burst;
  burst.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  burst.slowest = *std::max_element(slowest.begin(), slowest.end());
  burst.failed = failed;
  int st = 0;
  kill(store, SIGTERM);
  waitpid(store, &st, 0);
  TAVRO_SERVER_EXIT(&blk);
  unsetenv("TAVRO_STORE_BATCH_MESSAGES");
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return burst;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) gWindow = argv[1];
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (url == nullptr) {
    std::printf("bench_ingest: TAVRO_NATS_URL is not set; skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/bench_ingest.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = std::string(tmpl) + "/";
  std::string node = "BENCH" + std::to_string(getpid());
  setenv("TAVRO_NODE", node.c_str(), 1);
  int worst = 0;
  struct Case {
    uint32_t bytes;
    int n;
    double goal;  // batched, replies per second
  };
  for (Case c : {Case{300, 100000, 109000}, Case{16384, 20000, 17000}}) {
    Streamed batched = streamedRate(node, dir, "batched", c.bytes, c.n);
    Streamed every = streamedRate(node, dir, "every", c.bytes, c.n);
    double grouped = groupedAppendRate(dir, c.bytes, c.n);
    double ratio = batched.rate > 0 ? every.rate / batched.rate : 0;
    double floor = grouped > 0 ? every.rate / grouped : 0;
    std::printf("ingest %5u B: batched %8.1f/s (goal >= %.0f) cpu %.1f us  every %8.1f/s "
                "cpu %.1f us  every/batched %.2f (goal >= 0.80)  every/grouped appends "
                "%.2f (%.1f/s)  failed %llu/%llu %s\n",
                c.bytes, batched.rate, c.goal, batched.cpuUsPerReply, every.rate,
                every.cpuUsPerReply, ratio, floor, grouped, batched.failed, every.failed,
                ratio >= 0.8 && batched.failed + every.failed == 0 ? "ok" : "BELOW");
    std::fflush(stdout);
    if (batched.failed + every.failed != 0) worst = 1;
  }
  for (int batch : {1024, 1}) {
    Burst burst = getBurst(node, dir, batch);
    std::printf("GET burst, %s: 5000 requests from 50 senders in %.2f s, slowest "
                "acknowledgement %.2f s (goal < 3 s), failed %d %s\n",
                batch == 1 ? "a save per request (before)" : "saves per batch",
                burst.seconds, burst.slowest, burst.failed,
                burst.slowest < 3 && burst.failed == 0 ? "ok" : "BELOW");
    std::fflush(stdout);
    if (batch != 1 && burst.failed != 0) worst = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return worst;
}
