// What the client tests share: the programs under test, a private data
// directory and node on the test's messaging server, and the listener's
// record file read back line by line.
#ifndef TESTS_E2E_CLIENT_FIXTURE_H
#define TESTS_E2E_CLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

// One line of the listener's record file.
struct RecordLine {
  uint64_t n = 0;
  std::string kind;
  uint32_t trans = 0;
  int32_t list = 0;
  std::string src;
  double rx = 0;  // receive time, seconds of the wall clock
  std::vector<std::pair<std::string, std::string>> tags;
  std::string Tag(const std::string &name) const {
    for (const auto &t : tags)
      if (t.first == name) return t.second;
    return "";
  }
};

inline std::vector<RecordLine> ReadRecord(const std::string &path) {
  std::vector<RecordLine> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    RecordLine r;
    std::map<std::string, std::string> head;
    // The head is the words up to tags=; the rest are the tags.
    while (!head.count("tags") && head.size() < 8 && words >> w)
      head[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    r.n = std::strtoull(head["n"].c_str(), nullptr, 10);
    r.kind = head["kind"];
    r.trans = static_cast<uint32_t>(std::strtoul(head["trans"].c_str(), nullptr, 10));
    r.list = static_cast<int32_t>(std::strtol(head["list"].c_str(), nullptr, 10));
    r.src = head["src"];
    r.rx = std::strtod(head["rx"].c_str(), nullptr);
    while (words >> w) r.tags.emplace_back(w.substr(0, w.find('=')), w.substr(w.find('=') + 1));
    out.push_back(r);
  }
  return out;
}

// A value of the listener's summary line ("summary: ... name=N ...");
// -1 when the output has no such value.
inline long long SummaryValue(const std::string &output, const std::string &name) {
  size_t at = output.rfind("summary:");
  if (at == std::string::npos) return -1;
  size_t p = output.find(" " + name + "=", at);
  if (p == std::string::npos) return -1;
  return std::strtoll(output.c_str() + p + name.size() + 2, nullptr, 10);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *url = std::getenv("TAVRO_NATS_URL");
    if (url == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Slash();
    node_ = "E2EF" + std::to_string(getpid());
    env_ = {{"TAVRO_NATS_URL", url},
            {"TAVRO_NODE", node_},
            {"TAVRO_DATA_DIR", dir_},
            {"TAVRO_LOG_DIR", dir_},
            {"TAVRO_DIAG", "1"}};
    for (const auto &kv : env_) scopedEnv_.Set(kv.first, kv.second);
  }

  // The programs' environment with another node name ("": the test's node).
  std::map<std::string, std::string> EnvOn(const std::string &node) const {
    std::map<std::string, std::string> env = env_;
    if (!node.empty()) env["TAVRO_NODE"] = node;
    return env;
  }

  // Runs tavro_client to its end, on node (default the test's); its exit
  // status, its output in *out.
  int Client(const std::vector<std::string> &args, std::string *out = nullptr,
             const std::string &node = "") {
    ChildProcess c;
    std::string file = dir_ + "client" + std::to_string(++runs_) + ".out";
    if (!c.Start(ProgramPath("tavro_client"), args, EnvOn(node), file)) return -1;
    int rc = c.WaitExit(std::chrono::seconds(30));
    if (out) *out = c.Output();
    return rc;
  }

  // Starts tavro_client listen on node (default the test's); true once it
  // listens.
  ::testing::AssertionResult StartListener(ChildProcess *l, const std::string &service,
                                           const std::vector<std::string> &more,
                                           const std::string &outFile,
                                           const std::string &node = "") {
    std::vector<std::string> args = {"listen", "--service", service, "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    if (!l->Start(ProgramPath("tavro_client"), args, EnvOn(node), outFile))
      return ::testing::AssertionFailure() << "tavro_client did not start";
    return WaitFor([&] { return l->Output().find("listening as") != std::string::npos; })
           << ": the listener never said it listens";
  }

  // The environment comes back and the folder goes when the test ends.
  ScopedEnv scopedEnv_;
  TempDir tmp_{"e2e_forward"};
  std::string dir_, node_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
};

// A gateway simulator and its store process on the test's node.
class GatewayTest : public ClientTest {
 protected:
  // Starts dlgp_sim and store_process; true once both answer pings.
  ::testing::AssertionResult StartGateway() {
    dlgp_ = "EF" + std::to_string(getpid() % 100000);
    if (!gateway_.Start(ProgramPath("dlgp_sim"), {dlgp_}, env_, dir_ + "dlgp_sim.out"))
      return ::testing::AssertionFailure() << "dlgp_sim did not start";
    if (!WaitFor([&] { return Client({"ping", node_, dlgp_}) == 0; }))
      return ::testing::AssertionFailure() << "the gateway does not answer\n"
                                           << gateway_.Output();
    return StartStore();
  }
  // Starts store_process (again); true once its store service answers.
  ::testing::AssertionResult StartStore() {
    std::string out = dir_ + "store" + std::to_string(++storeStarts_) + ".out";
    std::vector<std::string> args = {dlgp_};
    args.insert(args.end(), storeArgs_.begin(), storeArgs_.end());
    if (!store_.Start(ProgramPath("store_process"), args, env_, out))
      return ::testing::AssertionFailure() << "store_process did not start";
    return WaitFor([&] { return Client({"ping", node_, StoreService()}) == 0; })
           << ": the store service does not answer\n" << store_.Output();
  }
  std::string StoreService() const { return dlgp_ + "_ST"; }
  // The store process's log (every run of it) and its last run's output.
  std::string StoreLog() { return ReadFile(dir_ + StoreService() + ".log") + store_.Output(); }

  std::string dlgp_;
  std::vector<std::string> storeArgs_;  // store_process's options after the service
  ChildProcess gateway_, store_;
  int storeStarts_ = 0;
};

#endif
