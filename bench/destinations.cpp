// Cost of storing as the number of busy destinations grows, measured in one
// run: a store_process and a dlgp_sim --rate as children, then the same
// number of GET polls (argv[2], default 12000) spread over D destinations
// (argv[1], default "1 100 1000 4000 15000"), each client away, so every
// reply is stored and none forwarded. The offered load and the request
// lists are the same in every row; only the number of destinations (store
// queues, store list entries, ForwardThreads) changes.
//   taken in: the time from the first GET sent to the last acknowledged
//             (64 senders, each waiting for its acknowledgement);
//   stored/s: records queued per second over argv[3] seconds (default 5),
//             read from the monitoring endpoint's per-destination counters,
//             after one second of warm-up;
//   cpu:      the store_process's CPU time per stored record.
// Under queue_sync batched and every. Goal: every row's stored/s at least
// 0.8 of the one-destination row's; the requests taken in within 15 s.
// Needs TAVRO_NATS_URL (./run bench starts a server).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

#include "bench/store_load.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::address;
using bench::binDir;
using bench::cpuSeconds;

constexpr int kSenders = 64;

// A loopback port that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The body of GET /metrics on 127.0.0.1:port, empty on failure.
std::string fetchMetrics(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string body;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return body;
}

// Records stored since start-up, over every destination; -1 when the
// endpoint did not answer.
long long storedTotal(int port) {
  std::string text = fetchMetrics(port);
  if (text.empty()) return -1;
  long long total = 0;
  std::istringstream lines(text);
  std::string line;
  const std::string name = "tavro_store_records_stored_total{";
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    size_t space = line.rfind(' ');
    if (space != std::string::npos) total += std::atoll(line.c_str() + space + 1);
  }
  return total;
}

pid_t spawn(const std::string &log, const std::vector<std::string> &args) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    freopen(log.c_str(), "a", stdout);
    freopen(log.c_str(), "a", stderr);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv((binDir() + "/" + args[0]).c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

void endChild(pid_t pid, int sig) {
  int st = 0;
  kill(pid, sig);
  waitpid(pid, &st, 0);
}

struct Row {
  double takenInSeconds = 0;
  int gets = 0, getsFailed = 0;
  double storedPerSecond = 0;
  double cpuUsPerRecord = 0;
};

// polls GETs over destinations clients, sent by kSenders threads; the
// seconds until the last was acknowledged.
double sendPolls(const std::string &node, const std::string &store, int destinations, int polls,
                 int *failed) {
  std::atomic<int> next{0}, failures{0};
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.emplace_back([&] {
      for (int i = next++; i < polls; i = next++) {
        ServiceAddress client = address("BD" + std::to_string(i % destinations), "CLI");
        char *get = bench::getRequest(client, address(node, store), client,
                                      i / destinations + 1, 10);
        StatusBlock blk;
        TAVRO_SERVER_SEND(30, get, &blk);
        if (tavro_failed(&blk)) failures++;
        TAVRO_SERVER_FREEMSG(get);
      }
    });
  for (std::thread &s : senders) s.join();
  *failed = failures;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Row measure(const std::string &node, const std::string &root, const char *policy,
            int destinations, int polls, int seconds) {
  static int round = 0;
  std::string svc = "DS" + std::to_string(getpid() % 10000) + "R" + std::to_string(++round);
  std::string data = root + svc + "/";
  std::filesystem::create_directories(data);
  int port = freePort();
  setenv("TAVRO_QUEUE_SYNC", policy, 1);
  setenv("TAVRO_DATA_DIR", data.c_str(), 1);
  setenv("TAVRO_MONITOR_PORT", std::to_string(port).c_str(), 1);
  pid_t store = spawn(root + "store.out", {"store_process", svc});
  pid_t sim = spawn(root + "sim.out", {"dlgp_sim", svc, "--rate", "1"});
  unsetenv("TAVRO_MONITOR_PORT");
  std::string storeService = svc.substr(0, 12) + "_ST";
  for (int i = 0; i < 200; i++) {
    StatusBlock a, b;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), storeService.c_str(), &a);
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), svc.c_str(), &b);
    if (!tavro_failed(&a) && !tavro_failed(&b)) break;
    usleep(50000);
  }
  Row row;
  row.gets = polls;
  row.takenInSeconds = sendPolls(node, storeService, destinations, polls, &row.getsFailed);
  sleep(1);
  long long before = storedTotal(port);
  double cpuBefore = cpuSeconds(store);
  auto start = Clock::now();
  sleep(static_cast<unsigned>(seconds));
  long long after = storedTotal(port);
  double cpu = cpuSeconds(store) - cpuBefore;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (before >= 0 && after >= before) {
    row.storedPerSecond = static_cast<double>(after - before) / elapsed;
    if (after > before) row.cpuUsPerRecord = cpu * 1e6 / static_cast<double>(after - before);
  }
  endChild(sim, SIGKILL);
  endChild(store, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return row;
}

std::vector<int> parseCounts(const char *text) {
  std::vector<int> counts;
  std::istringstream in(text);
  int n;
  while (in >> n)
    if (n > 0) counts.push_back(n);
  return counts;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> counts = parseCounts(argc > 1 ? argv[1] : "1 100 1000 4000 15000");
  int polls = argc > 2 ? std::atoi(argv[2]) : 12000;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (counts.empty() || polls < 1 || polls > 14000 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_destinations [\"D1 D2 ...\"] [polls 1..14000] [seconds]\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench-destinations.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = std::string(tmpl) + "/";
  setenv("TAVRO_NODE", ("BDN" + std::to_string(getpid())).c_str(), 1);
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, "BENCH_DEST", &self, &blk);
  if (tavro_failed(&blk)) {
    std::fprintf(stderr, "bench_destinations: the messaging library did not start\n");
    return 1;
  }
  std::string node = self.node;
  std::printf("bench_destinations: %d GET polls, each answered once a second, clients away\n",
              polls);
  std::printf("%-8s %12s %10s %12s %12s %10s\n", "policy", "destinations", "taken in",
              "stored/s", "cpu/record", "vs one");
  int status = 0;
  for (const char *policy : {"batched", "every"}) {
    double first = 0;
    for (int d : counts) {
      Row r = measure(node, root, policy, std::min(d, polls), polls, seconds);
      if (first == 0) first = r.storedPerSecond;
      double ratio = first > 0 ? r.storedPerSecond / first : 0;
      std::printf("%-8s %12d %9.1fs %12.0f %10.1fus %9.2fx%s\n", policy, d, r.takenInSeconds,
                  r.storedPerSecond, r.cpuUsPerRecord, ratio,
                  r.getsFailed ? (" (" + std::to_string(r.getsFailed) + " GETs failed)").c_str()
                               : "");
      std::fflush(stdout);
      if (r.storedPerSecond <= 0) status = 1;
    }
  }
  TAVRO_SERVER_EXIT(&blk);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
