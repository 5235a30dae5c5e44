// The gateway's record and the client's record side by side: every reply
// dlgp_sim sent with success is on the listener's record under the same
// transaction number, a send that failed says so with its code, --rate
// polls faster than a request's frequency allows, and the listener dates
// each line and gives the latency from the making of a reply to its receipt.
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/client_fixture.h"

namespace {

// One line of dlgp_sim's record file, as name=value words.
using Words = std::map<std::string, std::string>;

std::vector<Words> ReadGatewayRecord(const std::string &path) {
  std::vector<Words> out;
  std::istringstream in(ReadFile(path));
  std::string line, w;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Words m;
    while (words >> w) m[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    out.push_back(m);
  }
  return out;
}

class GatewayRecord : public GatewayTest {
 protected:
  ::testing::AssertionResult StartRecordingGateway(const std::vector<std::string> &more) {
    dlgp_ = "GR" + std::to_string(getpid() % 100000);
    std::vector<std::string> args = {dlgp_, "--record", simRecord_};
    args.insert(args.end(), more.begin(), more.end());
    if (!gateway_.Start(ProgramPath("dlgp_sim"), args, env_, dir_ + "dlgp_sim.out"))
      return ::testing::AssertionFailure() << "dlgp_sim did not start";
    if (!WaitFor([&] { return Client({"ping", node_, dlgp_}) == 0; }))
      return ::testing::AssertionFailure() << "the gateway does not answer";
    return StartStore();
  }
  std::string simRecord_;
};

TEST_F(GatewayRecord, EverySentReplyReachesTheClientAndFailuresAreOnRecord) {
  simRecord_ = dir_ + "sent.txt";
  // Frequency 100 (10 s) and --rate 40: only the rate makes 20 replies in time.
  ASSERT_TRUE(StartRecordingGateway({"--rate", "40"})) << store_.Output();
  std::string received = dir_ + "received.txt";
  ChildProcess l;
  ASSERT_TRUE(StartListener(&l, "RCLI", {"--record", received}, dir_ + "l.out"));
  double before = std::chrono::duration<double>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(Client({"get", dlgp_, "--from", "RCLI", "--list-id", "7", "--frequency", "100",
                    "--tag", "CNT.SEQ"}),
            0);
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(received).size() >= 20; })) << StoreLog();

  // The store goes away: the gateway's sends fail, and its record says so.
  store_.Kill();
  ASSERT_TRUE(WaitFor([&] {
    for (const Words &w : ReadGatewayRecord(simRecord_))
      if (w.count("sent") && w.at("sent") == "0") return true;
    return false;
  }));
  gateway_.Signal(SIGTERM);
  ASSERT_EQ(gateway_.WaitExit(), 0);
  l.Signal(SIGTERM);
  ASSERT_EQ(l.WaitExit(), 0);
  double after = std::chrono::duration<double>(
                     std::chrono::system_clock::now().time_since_epoch()).count();

  std::map<uint32_t, const RecordLine *> got;
  std::vector<RecordLine> lines = ReadRecord(received);
  for (const RecordLine &r : lines) {
    got[r.trans] = &r;
    EXPECT_GE(r.rx, before - 1);
    EXPECT_LE(r.rx, after + 1);
  }
  std::vector<Words> sent = ReadGatewayRecord(simRecord_);
  ASSERT_GE(sent.size(), 2u);
  ASSERT_EQ(sent.back().count("totals"), 1u) << "no totals line at exit";
  uint64_t ok = 0, failed = 0, lastReply = 0;
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    const Words &w = sent[i];
    SCOPED_TRACE("gateway line " + std::to_string(i + 1));
    ASSERT_EQ(w.at("list"), "7");
    EXPECT_EQ(w.at("from"), node_ + "/RCLI");
    EXPECT_EQ(w.at("kind"), "GET");
    uint64_t reply = std::stoull(w.at("reply"));
    EXPECT_EQ(reply, lastReply + 1) << "reply numbers step by one";
    lastReply = reply;
    uint32_t trans = static_cast<uint32_t>(std::stoul(w.at("trans")));
    if (w.at("sent") == "1") {
      ok++;
      ASSERT_TRUE(got.count(trans)) << "a reply sent with success never reached the client";
      EXPECT_EQ(got[trans]->Tag("CNT.SEQ"), w.at("reply"));
    } else {
      failed++;
      EXPECT_NE(w.count("code"), 0u);
      EXPECT_NE(w.at("code"), "0");
    }
  }
  EXPECT_EQ(sent.back().at("made"), std::to_string(ok + failed));
  EXPECT_EQ(sent.back().at("sent"), std::to_string(ok));
  EXPECT_EQ(sent.back().at("failed"), std::to_string(failed));
  EXPECT_GE(failed, 1u);
  EXPECT_GE(SummaryValue(l.Output(), "latency_ms_max"),
            SummaryValue(l.Output(), "latency_ms_p50"));
  EXPECT_GE(SummaryValue(l.Output(), "latency_ms_min"), 0) << l.Output();
}

TEST_F(GatewayRecord, ARecordFileThatCannotBeOpenedIsRefused) {
  ChildProcess g;
  ASSERT_TRUE(g.Start(ProgramPath("dlgp_sim"), {"GRBAD", "--record", dir_ + "no/such/dir/f"},
                      env_, dir_ + "bad.out"));
  EXPECT_EQ(g.WaitExit(), 1);
  EXPECT_NE(g.Output().find("cannot open"), std::string::npos) << g.Output();
}

}  // namespace
