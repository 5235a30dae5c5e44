// dlgp_sim keys its polls as the store service's lists key their entries,
// so a request without tags does to a poll what it does to an entry: a GET
// of no tags replaces the poll, a cancel that names none of the poll's tags
// changes nothing, and a poll of no tags survives a restart of the gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"
#include "tests/support/addresses.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/registration.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;

std::string LogText(const std::string &logDir) {
  std::string all;
  std::error_code ec;
  for (const auto &f : fs::directory_iterator(logDir, ec)) all += ReadFile(f.path());
  return all;
}

// The tags of every poll in the state file (its snapshot, then the changes
// of its journal), by list id up to its sign; "?" when either does not parse.
std::map<int32_t, std::vector<std::string>> PollsIn(const std::string &stateFile) {
  std::map<int32_t, std::vector<std::string>> polls;
  try {
    std::string snapshot = ReadFile(stateFile);
    if (!snapshot.empty())
      for (const nlohmann::json &p : nlohmann::json::parse(snapshot).at("polls"))
        polls[std::abs(p.at("list_id").get<int32_t>())] =
            p.at("tags").get<std::vector<std::string>>();
    std::istringstream journal(ReadFile(stateFile + ".log"));
    std::string line;
    while (std::getline(journal, line)) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j.contains("put"))
        polls[std::abs(j["put"].at("list_id").get<int32_t>())] =
            j["put"].at("tags").get<std::vector<std::string>>();
      else
        polls.erase(std::abs(j.at("drop").at("list_id").get<int32_t>()));
    }
  } catch (const std::exception &) {
    polls.clear();
    polls[0] = {"?"};
  }
  return polls;
}

class DlgpSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *url = std::getenv("TAVRO_NATS_URL");
    if (url == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Path();
    node_ = "E2ESIM" + std::to_string(getpid());
    env_ = {{"TAVRO_NATS_URL", url},
            {"TAVRO_NODE", node_},
            {"TAVRO_DATA_DIR", dir_ + "/"},
            {"TAVRO_LOG_DIR", dir_ + "/logs"}};
    for (const auto &kv : env_) scopedEnv_.Set(kv.first, kv.second);
    ASSERT_TRUE(registration_.Register(0, "SIMCLIENT")) << "client not registered";
    self_ = registration_.Self();
    StartGateway();
  }

  void TearDown() override { gateway_.Kill(); }

  void StartGateway() {
    ASSERT_TRUE(gateway_.Start(ProgramPath("dlgp_sim"), {"SIMSVC", "--state", StateFile()}, env_,
                               dir_ + "/dlgp_sim.out"));
    ASSERT_TRUE(WaitFor([&] {
      StatusBlock b;
      TAVRO_SERVER_CONNECT_SERVICE(node_.c_str(), "SIMSVC", &b);
      return !tavro_failed(&b);
    })) << gateway_.Output();
  }

  std::string StateFile() const { return dir_ + "/sim.state"; }

  // A GET or CANC of list 7 from this client naming `names`; the replies
  // go to a service nobody serves, so they fail at once.
  void Send(uint32_t transType, int32_t listId, const std::vector<std::string> &names) {
    std::string block;
    for (const std::string &n : names) block += n + '\0';  // names of one width here
    std::vector<TavroTplItem> tpl = {{TAVRO_DT_STRUCT, 0, 1, static_cast<uint32_t>(names.size())},
                                     {TAVRO_DT_INT32, 0, 4, 1}};
    TavroRequest r{};
    r.addr.msg_src = self_;
    r.addr.req_src = self_;
    r.addr.msg_dest = MakeAddress(node_, "SIMSVC");
    r.addr.rep_dest = MakeAddress(node_, "NOBODY");
    r.second = 1;
    r.list_id = listId;
    r.frequency = 10;
    r.tags.count = static_cast<int32_t>(names.size());
    r.tags.names = names.empty() ? nullptr : block.data();
    r.tags.name_width = names.empty() ? 0 : static_cast<uint32_t>(names[0].size() + 1);
    r.tags.data_tpl = tpl.data();
    char *msg = nullptr;
    StatusBlock blk;
    if (transType == TAVRO_TT_GET)
      TAVRO_BLD_GETREQ(&r, &msg, &blk);
    else
      TAVRO_BLD_CANCREQ(&r, &msg, &blk);
    ASSERT_NE(msg, nullptr);
    TAVRO_SERVER_SEND(50, msg, &blk);
    TAVRO_SERVER_FREEMSG(msg);
    ASSERT_LE(blk.code[0], 0) << "request not taken";
  }

  // Ended in reverse: the gateway, the registration, the folder, the
  // environment.
  ScopedEnv scopedEnv_;
  TempDir tmp_{"dlgp_sim_test"};
  std::string dir_, node_;
  std::map<std::string, std::string> env_;
  Registration registration_;
  ServiceAddress self_{};
  ChildProcess gateway_;
};

TEST_F(DlgpSimTest, RequestsWithoutTagsDoToAPollWhatTheyDoToAListEntry) {
  const std::string of = " list 7 of " + node_ + "/SIMCLIENT: ";
  struct Step {
    const char *name;
    uint32_t transType;
    int32_t listId;
    std::vector<std::string> names;
    std::string line;                    // what the gateway logs for it
    std::vector<std::string> stateTags;  // the tags of list 7 in the state file after it
  } steps[] = {
      {"GET of two tags", TAVRO_TT_GET, 7, {"CNT.A", "CNT.B"}, "added GET" + of + "2 tag(s)",
       {"CNT.A", "CNT.B"}},
      {"CANC of no tags", TAVRO_TT_CANC, 7, {}, "kept (the CANC names none of its tags) GET" + of,
       {"CNT.A", "CNT.B"}},
      {"CANC of a tag the poll lacks", TAVRO_TT_CANC, -7, {"CNT.X"},
       "kept (the CANC names none of its tags) GET" + of, {"CNT.A", "CNT.B"}},
      {"GET of no tags for the same list", TAVRO_TT_GET, -7, {},
       "replaced GET list -7 of " + node_ + "/SIMCLIENT: 0 tag(s)", {}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    Send(s.transType, s.listId, s.names);
    EXPECT_TRUE(WaitFor([&] { return LogText(dir_ + "/logs").find(s.line) != std::string::npos; }))
        << LogText(dir_ + "/logs");
    std::map<int32_t, std::vector<std::string>> polls;
    EXPECT_TRUE(WaitFor([&] {
      polls = PollsIn(StateFile());
      return polls.size() == 1 && polls.begin()->second == s.stateTags;
    })) << ReadFile(StateFile());
  }

  // A restarted gateway takes the poll of no tags back from its state
  // file: after a kill from the journal of the changes, after a stop from
  // the snapshot written at the stop.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "restart after a kill" : "restart after a stop");
    size_t logBefore = LogText(dir_ + "/logs").size();
    gateway_.Signal(sig);
    int status = gateway_.WaitExit();
    if (sig == SIGTERM) {
      ASSERT_EQ(status, 0) << gateway_.Output();
    }
    StartGateway();
    EXPECT_TRUE(WaitFor([&] {
      return LogText(dir_ + "/logs").find("serving SIMSVC with 1 poll(s)", logBefore) !=
             std::string::npos;
    })) << LogText(dir_ + "/logs");
  }
  EXPECT_EQ(LogText(dir_ + "/logs").find("state file not used"), std::string::npos);
  EXPECT_EQ(LogText(dir_ + "/logs").find("state journal cut short"), std::string::npos);
}

}  // namespace
