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
#include "bench/store_load.h"

namespace {

using bench::address;
using bench::binDir;

using Clock = std::chrono::steady_clock;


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
  bench::StoreLoad load = bench::startStoreLoad(dir, svc, out, n, bytes, nullptr);
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, "BENCH_CLIENT", &self, &blk);
  bench::awaitStoreLoad(load, node, svc);
  bench::runStoreLoad(load, node, self);
  bench::endStoreLoad(load);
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
