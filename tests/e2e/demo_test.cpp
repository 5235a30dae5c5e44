// The demo tells the truth at a larger setting than its default: 10
// clients at 1000 replies a second each, a short outage. Every figure it
// prints is checked against what it kept (--keep): the clients' record
// files (every reply received, with its receive time, list, transaction,
// source and counter), the listeners' summaries and the gateway's state
// file (the replies it made per poll).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/client_fixture.h"

namespace {

constexpr int kClients = 10;
constexpr int kRate = 1000;
constexpr int kOutage = 4;

// The number after `label` in the output; -1 when absent.
double Figure(const std::string &out, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return -1;
  return std::stod(m[1]);
}

TEST(Demo, EveryFigureAtTenClientsOfAThousandASecondMatchesTheRecords) {
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (url == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  char tmpl[] = "/tmp/e2e_demo.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl, keep = root + "/kept";
  std::string bin = std::filesystem::path(ProgramPath("sfctl")).parent_path().string();
  ChildProcess demo;
  ASSERT_TRUE(demo.Start(std::string(TAVRO_SOURCE_DIR) + "/tools/demo.sh",
                         {"--clients", std::to_string(kClients), "--rate", std::to_string(kRate),
                          "--outage", std::to_string(kOutage), "--keep", keep, bin},
                         {{"TAVRO_NATS_URL", url}}, root + "/demo.out"));
  int status = demo.WaitExit(std::chrono::seconds(240));
  std::string out = ReadFile(root + "/demo.out");
  std::cout << out;
  ASSERT_EQ(status, 0) << out;

  // What the clients received, by client, in the order of their files; the
  // first listener run is the live phase (its summary's received).
  struct Seen {
    std::vector<RecordLine> lines;
    long long live = 0;
  };
  std::map<int, Seen> clients;
  for (int c = 1; c <= kClients; ++c) {
    std::string name = "C" + std::to_string(c);
    clients[c].lines = ReadRecord(keep + "/" + name + ".rec");
    std::string summaries = ReadFile(keep + "/" + name + ".out");
    size_t second = summaries.rfind("summary:");
    ASSERT_NE(summaries.find("summary:"), second) << name << ": two runs, two summaries";
    clients[c].live = SummaryValue(summaries.substr(0, second), "received");
  }

  // The live phase: its replies are the first run's lines, received within
  // the time it says, at no more than the clients' rate.
  double live = Figure(out, R"(clients listening: (\d+) replies received live)");
  double liveSeconds = Figure(out, R"(replies received live in ([0-9.]+) s)");
  long long liveLines = 0;
  double first = 1e18, last = 0;
  for (auto &[c, s] : clients) {
    liveLines += s.live;
    for (long long i = 0; i < s.live; ++i) {
      first = std::min(first, s.lines[static_cast<size_t>(i)].rx);
      last = std::max(last, s.lines[static_cast<size_t>(i)].rx);
    }
  }
  EXPECT_EQ(live, liveLines);
  EXPECT_EQ(Figure(out, R"(received live +(\d+) in)"), live);
  EXPECT_GE(liveSeconds + 0.15, last - first) << "the live replies span more than it says";
  EXPECT_LE(live / liveSeconds, kClients * kRate * 1.05) << "more than the clients' rate";

  // The outage: the per-client depths sum to the total, within what the
  // outage can make; the peak is at least that and was forwarded.
  std::smatch away;
  ASSERT_TRUE(std::regex_search(out, away, std::regex(R"(clients away \d+ s: (\d+) replies queued in the store \(([^)]*)\))")));
  long long awaySum = 0;
  std::istringstream parts(away[2].str());
  for (std::string part; parts >> part;) {
    long long n = std::stoll(part.substr(part.find('=') + 1));
    EXPECT_LE(n, kRate * (kOutage + 3)) << part;
    awaySum += n;
  }
  EXPECT_EQ(std::stoll(away[1]), awaySum);
  double peak = Figure(out, R"(queued while away \(peak\) +(\d+))");
  EXPECT_EQ(Figure(out, R"(\((\d+) when the clients came back\))"), awaySum);
  EXPECT_GE(peak, awaySum);
  EXPECT_EQ(Figure(out, R"(caught up in [0-9.]+ s: (\d+) queued at the peak)"), peak);
  EXPECT_EQ(Figure(out, R"(time to catch up +([0-9.]+) s)"), Figure(out, R"(caught up in ([0-9.]+) s)"));

  // The closing figures against the records.
  long long received = 0, fromStore = 0, fromForward = 0, unique = 0;
  bool ordered = true;
  std::map<std::pair<int, int32_t>, int64_t> highest;  // (client, list) -> last CNT.SEQ
  for (auto &[c, s] : clients) {
    std::set<std::pair<int32_t, uint32_t>> seen;
    std::map<int32_t, uint32_t> lastTrans;
    for (const RecordLine &r : s.lines) {
      ++received;
      if (r.src.size() > 3 && r.src.compare(r.src.size() - 3, 3, "_ST") == 0) ++fromStore;
      if (r.src.size() > 3 && r.src.compare(r.src.size() - 3, 3, "_FW") == 0) ++fromForward;
      if (!seen.insert({r.list, r.trans}).second) continue;
      ++unique;
      int64_t seq = std::stoll(r.Tag("CNT.SEQ"));
      int64_t &h = highest[{c, r.list}];
      if (lastTrans.count(r.list) && r.trans < lastTrans[r.list]) ordered = false;
      if (seq != h + 1) ordered = false;  // a counter skipped or went back
      h = seq;
      lastTrans[r.list] = r.trans;
    }
  }
  EXPECT_GE(fromForward, peak) << "what was queued came from the forward address";
  nlohmann::json state = nlohmann::json::parse(ReadFile(keep + "/dlgp_sim_MYSVC.state"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  long long made = 0;
  for (const nlohmann::json &p : state["polls"]) {
    made += p["seq"].get<long long>();
    int c = std::stoi(p["req_src"]["service"].get<std::string>().substr(1));
    std::pair<int, int32_t> key(c, p["list_id"].get<int32_t>());
    EXPECT_EQ(highest[key], p["seq"].get<int64_t>())
        << "the last reply of every poll reached its client";
  }
  EXPECT_EQ(state["polls"].size(), static_cast<size_t>(kClients * kRate / 10));
  EXPECT_EQ(Figure(out, R"(replies made by the gateway +(\d+))"), made);
  EXPECT_EQ(Figure(out, R"(received by the clients +(\d+))"), received);
  EXPECT_EQ(Figure(out, R"(received by the clients +\d+ \((\d+) from)"), fromStore);
  EXPECT_EQ(Figure(out, R"(, (\d+) from MYSVC_FW\))"), fromForward);
  EXPECT_EQ(fromStore + fromForward, received);
  EXPECT_EQ(Figure(out, R"(\n  lost +(\d+))"), made - unique);
  EXPECT_EQ(Figure(out, R"(duplicates +(\d+))"), received - unique);
  EXPECT_TRUE(ordered);
  EXPECT_NE(out.find("order kept                    yes"), std::string::npos);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
