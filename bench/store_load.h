// A load of the store service run by a benchmark: store_process and
// dlgp_sim --load as children, a GET from the benchmark to start the load,
// both ended when the simulator has sent its replies.
#ifndef BENCH_STORE_LOAD_H
#define BENCH_STORE_LOAD_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"

namespace bench {

// Programs are built beside the benchmark.
inline std::string binDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// Seconds of CPU (user + system) a live child has used, from /proc.
inline double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline ServiceAddress address(const std::string &node, const std::string &service) {
  ServiceAddress a;
  std::memset(&a, 0, sizeof a);
  std::snprintf(a.node, sizeof a.node, "%s", node.c_str());
  std::snprintf(a.service, sizeof a.service, "%s", service.c_str());
  return a;
}

// A GET request of list listId for two tags, answered every frequency
// tenths of a second.
inline char *getRequest(const ServiceAddress &self, const ServiceAddress &store,
                        const ServiceAddress &replyTo, int32_t listId, int32_t frequency) {
  const char names[] = "CNT.SEQ\0STR.PAD\0";
  TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                        {TAVRO_DT_STRING, 0, 8, 1}};
  TavroRequest r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = self;
  r.addr.msg_dest = store;
  r.addr.req_src = self;
  r.addr.rep_dest = replyTo;
  r.second = 1;
  r.list_id = listId;
  r.frequency = frequency;
  r.tags = {2, names, 8, tpl, nullptr, nullptr};
  char *get = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&r, &get, &blk);
  return get;
}

struct StoreLoad {
  pid_t store = -1;
  pid_t sim = -1;
  std::string storeService;  // the store service's name, svc_ST
};

// Starts store_process svc (its output appended to dir/store.out) and
// dlgp_sim svc --load n --size bytes [--window window] (its output to out),
// before this process starts the messaging library (the children are forked
// from a process without its threads).
inline StoreLoad startStoreLoad(const std::string &dir,
                                const std::string &svc, const std::string &out, int n,
                                uint32_t bytes, const char *window) {
  StoreLoad load;
  std::fflush(stdout);
  load.store = fork();
  if (load.store == 0) {
    freopen((dir + "store.out").c_str(), "a", stdout);
    freopen((dir + "store.out").c_str(), "a", stderr);
    execl((binDir() + "/store_process").c_str(), "store_process", svc.c_str(), nullptr);
    _exit(127);
  }
  load.sim = fork();
  if (load.sim == 0) {
    freopen(out.c_str(), "w", stdout);
    std::string ns = std::to_string(n), bs = std::to_string(bytes);
    if (window)
      execl((binDir() + "/dlgp_sim").c_str(), "dlgp_sim", svc.c_str(), "--load", ns.c_str(),
            "--size", bs.c_str(), "--window", window, nullptr);
    else
      execl((binDir() + "/dlgp_sim").c_str(), "dlgp_sim", svc.c_str(), "--load", ns.c_str(),
            "--size", bs.c_str(), nullptr);
    _exit(127);
  }
  load.storeService = svc.substr(0, 12) + "_ST";
  return load;
}

// Waits up to 10 s until the store service and the simulator both serve.
inline void awaitStoreLoad(const StoreLoad &load, const std::string &node,
                           const std::string &svc) {
  for (int i = 0; i < 200; i++) {
    StatusBlock a, b;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), load.storeService.c_str(), &a);
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), svc.c_str(), &b);
    if (!tavro_failed(&a) && !tavro_failed(&b)) break;
    usleep(50000);
  }
}

// Sends the GET (list 1, every second, replies to BENCH_IN) that starts
// the load and waits up to 300 s for the simulator to end.
inline void runStoreLoad(const StoreLoad &load, const std::string &node,
                         const ServiceAddress &self) {
  StatusBlock blk;
  char *get = getRequest(self, address(node, load.storeService), address(node, "BENCH_IN"), 1, 10);
  TAVRO_SERVER_SEND(30, get, &blk);
  TAVRO_SERVER_FREEMSG(get);
  int st = 0;
  for (int i = 0; i < 3000 && waitpid(load.sim, &st, WNOHANG) == 0; i++) usleep(100000);
}

inline void endStoreLoad(const StoreLoad &load) {
  int st = 0;
  kill(load.sim, SIGKILL);
  waitpid(load.sim, &st, 0);
  kill(load.store, SIGTERM);
  waitpid(load.store, &st, 0);
}

}  // namespace bench

#endif  // BENCH_STORE_LOAD_H
