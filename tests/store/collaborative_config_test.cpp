// The collaborative configuration: its load from the collaborative file and
// what a refresh says has changed.
#include "store/collaborative_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tavro/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Names = std::set<std::string>;

const char *kLoadLine =
    "Tavro Collaborative - Collaborative information loaded from configuration file. Total "
    "Nodes in collaborative are ";

class CollaborativeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Slash();
    file_ = dir_ + "collaborative.conf";
    env_.Set("TAVRO_COLLAB_FILE", file_);
  }

  void write(const Pairs &pairs) {
    std::ofstream out(file_, std::ios::trunc);
    for (const auto &[node, partner] : pairs) out << node << "  " << partner << '\n';
  }

  TempDir tmp_{"collab_test"};
  ScopedEnv env_;
  std::string dir_, file_;
  LogCapture log_;
};

struct RefreshCase {
  const char *name;
  Pairs before, after;
  Names departed, toPause;
  std::vector<std::string> nodeNames;  // after the refresh
};

void PrintTo(const RefreshCase &c, std::ostream *os) { *os << c.name; }

class ConfigRefresh : public CollaborativeConfigTest,
                      public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(ConfigRefresh, NamesDepartedNodesAndThePartnersOfJoinedOnes) {
  const RefreshCase &c = GetParam();
  write(c.before);
  CollaborativeConfig config;
  config.Load();
  write(c.after);
  log_.Clear();
  Names departed, toPause = {"LEFTOVER"};
  config.Refresh(&departed, &toPause);
  EXPECT_EQ(departed, c.departed);
  EXPECT_EQ(toPause, c.toPause);
  EXPECT_EQ(config.nodeNames, c.nodeNames);
  EXPECT_EQ(config.nodes.size(), c.nodeNames.size());
  for (const std::string &node : c.nodeNames) EXPECT_TRUE(config.IsCollaborativeNode(node));
  EXPECT_EQ(log_.Count(kLoadLine + std::to_string(c.after.size()) + ", Status:"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefresh,
    ::testing::Values(
        RefreshCase{"joined_node", {{"A", "P"}}, {{"A", "P"}, {"B", "Q"}}, {}, {"Q"}, {"A", "B"}},
        RefreshCase{"departed_node_and_changed_partner",
                    {{"A", "P"}, {"B", "Q"}}, {{"B", "R"}}, {"A"}, {}, {"B"}},
        RefreshCase{"changed_partner_alone", {{"A", "P"}}, {{"A", "Q"}}, {}, {}, {"A"}},
        RefreshCase{"shared_partner_named_once",
                    {}, {{"B", "P"}, {"A", "P"}}, {}, {"P"}, {"A", "B"}},
        RefreshCase{"everything_departs", {{"A", "P"}, {"B", "Q"}}, {}, {"A", "B"}, {}, {}},
        RefreshCase{"nothing_before_nothing_after", {}, {}, {}, {}, {}},
        RefreshCase{"case_counts", {{"A", "P"}}, {{"a", "P"}}, {"A"}, {"P"}, {"a"}}),
    [](const ::testing::TestParamInfo<RefreshCase> &info) { return info.param.name; });

TEST_F(CollaborativeConfigTest, EveryLoadAndRefreshWritesTheLoadLineUnderDebug) {
  CollaborativeConfig config;
  config.Load();  // no file
  write({{"A", "P"}});
  Names departed, toPause;
  config.Refresh(&departed, &toPause);
  std::vector<std::string> lines = log_.Texts("MSG", "DEBUG");
  ASSERT_EQ(lines.size(), 2u) << log_.All();
  EXPECT_EQ(lines[0], std::string(kLoadLine) + "0, Status:1 ");
  EXPECT_EQ(lines[1], std::string(kLoadLine) + "1, Status:0 ");
}

TEST_F(CollaborativeConfigTest, MoreThanAHundredPairsKeepTheFirstHundredAndSaySo) {
  Pairs pairs;
  for (int i = 0; i < 101; i++) pairs.push_back({"N" + std::to_string(i), "P"});
  write(pairs);
  CollaborativeConfig config;
  config.Load();
  EXPECT_EQ(config.nodes.size(), 100u);
  EXPECT_TRUE(config.IsCollaborativeNode("N99"));
  EXPECT_FALSE(config.IsCollaborativeNode("N100"));
  EXPECT_EQ(log_.Count(std::string(kLoadLine) + "100, Status:3 "), 1) << log_.All();
  EXPECT_EQ(log_.Count("collaborative file " + file_ +
                       " holds more than 100 pairs: the first 100 are kept, the rest ignored"),
            1)
      << log_.All();
}

}  // namespace
