// Storing replies, against what it is built on, measured in one run:
//   stored: dlgp_sim --load sends GET replies to a store_process as fast as
//           the acknowledgements allow (an acknowledged reply is stored);
//   send:   raw acknowledged sends of the same messages to a service that
//           only receives;
//   append: raw appends of records of the same size to a store queue.
// Goal: stored >= 0.7 x the slower of send and append. Needs TAVRO_NATS_URL
// (./run bench starts a server); the data goes to a temporary directory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "queues/stored_record.h"

namespace {

using Clock = std::chrono::steady_clock;

// Programs are built beside the benchmark.
std::string binDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

ServiceAddress address(const std::string &node, const std::string &service) {
  ServiceAddress a;
  std::memset(&a, 0, sizeof a);
  std::snprintf(a.node, sizeof a.node, "%s", node.c_str());
  std::snprintf(a.service, sizeof a.service, "%s", service.c_str());
  return a;
}

// A GET reply of about `bytes` bytes: a counter and a padding string.
char *reply(const ServiceAddress &to, uint32_t bytes) {
  uint32_t pad = bytes > 600 ? bytes - 600 : 16;
  TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                        {TAVRO_DT_STRING, 0, pad, 1}};
  std::vector<char> data(4 + pad, 'x');
  uint32_t words[6] = {1, 0, 0, 1, 0, 0};
  const char names[] = "CNT.SEQ\0STR.PAD\0";
  TavroReply r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_dest = to;
  r.addr.req_src = to;
  r.list_id = 1;
  r.tags = {2, names, 8, tpl, words, nullptr};
  r.data = data.data();
  r.statuses = words;
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_REPLY(TAVRO_TT_GET, &r, &msg, &blk);
  return msg;
}

// Messages per second of acknowledged sends to a child that only receives.
double rawSendRate(const std::string &node, uint32_t bytes, int n) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    StatusBlock blk;
    ServiceAddress self;
    TAVRO_SERVER_INIT(0, "BENCH_SINK", &self, &blk);
    auto idleSince = Clock::now();
    while (Clock::now() - idleSince < std::chrono::seconds(3)) {
      char *m = nullptr;
      if (TAVRO_SERVER_RECEIVE(100, &m, &blk) > 0) idleSince = Clock::now();
    }
    TAVRO_SERVER_EXIT(&blk);
    _exit(0);
  }
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, "BENCH_SRC", &self, &blk);
  ServiceAddress sink = address(node, "BENCH_SINK");
  for (int i = 0; i < 100; i++) {
    StatusBlock b;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), "BENCH_SINK", &b);
    if (!tavro_failed(&b)) break;
    usleep(50000);
  }
  char *msg = reply(sink, bytes);
  TAVRO_SERVER_SET_MSGSRC(msg, &self);
  int ok = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    TAVRO_SERVER_SEND(30, msg, &blk);
    if (!tavro_failed(&blk)) ok++;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  TAVRO_SERVER_FREEMSG(msg);
  TAVRO_SERVER_EXIT(&blk);
  int st = 0;
  waitpid(child, &st, 0);
  return ok / secs;
}

// Records per second appended to a store queue.
double rawAppendRate(const std::string &dir, uint32_t bytes, int n) {
  void *obj = nullptr;
  sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &obj);
  std::unique_ptr<sfq::ISFQueueWriter> w(static_cast<sfq::ISFQueueWriter *>(obj));
  std::string file = dir + "TAVRO_STORE_BENCH.RAW" + std::to_string(bytes);
  if (!w || w->Initialize("raw", file, kMaxStoredMessageSize, kMaxStoredMessageSize, 0, "", "", "",
                          0) != 0)
    return 0;
  std::vector<char> record(storedRecordLength(bytes), 'r');
  auto start = Clock::now();
  for (int i = 0; i < n; i++) w->Append(record.data(), static_cast<int32_t>(record.size()));
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Stored replies per second: store_process and dlgp_sim --load, started
// as children; a GET from this process starts the load.
double storedRate(const std::string &node, const std::string &dir, uint32_t bytes, int n) {
  std::string svc = "BS" + std::to_string(getpid() % 10000) + std::to_string(bytes % 1000);
  std::string out = dir + "load_" + std::to_string(bytes) + ".out";
  std::fflush(stdout);
  pid_t store = fork();
  if (store == 0) {
    freopen((dir + "store.out").c_str(), "a", stdout);
    freopen((dir + "store.out").c_str(), "a", stderr);
    execl((binDir() + "/store_process").c_str(), "store_process", svc.c_str(), nullptr);
    _exit(127);
  }
  pid_t sim = fork();
  if (sim == 0) {
    freopen(out.c_str(), "w", stdout);
    std::string ns = std::to_string(n), bs = std::to_string(bytes);
    execl((binDir() + "/dlgp_sim").c_str(), "dlgp_sim", svc.c_str(), "--load", ns.c_str(),
          "--size", bs.c_str(), nullptr);
    _exit(127);
  }
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, "BENCH_CLIENT", &self, &blk);
  std::string storeSvc = svc.substr(0, 12) + "_ST";
  for (int i = 0; i < 200; i++) {
    StatusBlock a, b;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), storeSvc.c_str(), &a);
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), svc.c_str(), &b);
    if (!tavro_failed(&a) && !tavro_failed(&b)) break;
    usleep(50000);
  }
  const char names[] = "CNT.SEQ\0STR.PAD\0";
  TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                        {TAVRO_DT_STRING, 0, 8, 1}};
  TavroRequest r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = self;
  r.addr.msg_dest = address(node, storeSvc);
  r.addr.req_src = self;
  r.addr.rep_dest = address(node, "BENCH_IN");
  r.second = 1;
  r.list_id = 1;
  r.frequency = 10;
  r.tags = {2, names, 8, tpl, nullptr, nullptr};
  char *get = nullptr;
  TAVRO_BLD_GETREQ(&r, &get, &blk);
  TAVRO_SERVER_SEND(30, get, &blk);
  TAVRO_SERVER_FREEMSG(get);
  int st = 0;
  for (int i = 0; i < 3000 && waitpid(sim, &st, WNOHANG) == 0; i++) usleep(100000);
  kill(sim, SIGKILL);
  waitpid(sim, &st, 0);
  kill(store, SIGTERM);
  waitpid(store, &st, 0);
  TAVRO_SERVER_EXIT(&blk);
  FILE *f = fopen(out.c_str(), "r");
  double rate = 0;
  char line[512];
  while (f && fgets(line, sizeof line, f)) {
    const char *p = strstr(line, "rate=");
    if (p) rate = atof(p + 5);
  }
  if (f) fclose(f);
  return rate;
}

}  // namespace

int main() {
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (url == nullptr) {
    std::printf("bench_store: TAVRO_NATS_URL is not set; skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/bench_store.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = std::string(tmpl) + "/";
  std::string node = "BENCH" + std::to_string(getpid());
  setenv("TAVRO_NODE", node.c_str(), 1);
  setenv("TAVRO_DATA_DIR", dir.c_str(), 1);
  tavro::reload_settings();
  int worst = 0;
  struct Case {
    uint32_t bytes;
    int n;
  };
  for (Case c : {Case{300, 3000}, Case{16384, 1500}}) {
    double send = rawSendRate(node, c.bytes, c.n);
    double append = rawAppendRate(dir, c.bytes, c.n);
    double stored = storedRate(node, dir, c.bytes, c.n);
    double base = std::min(send, append);
    double ratio = base > 0 ? stored / base : 0;
    std::printf("store %6u B: stored %8.1f/s  raw send %8.1f/s  raw append %8.1f/s  "
                "ratio %.2f (goal >= 0.70) %s\n",
                c.bytes, stored, send, append, ratio, ratio >= 0.7 ? "ok" : "BELOW");
    if (ratio < 0.7) worst = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return worst;
}
