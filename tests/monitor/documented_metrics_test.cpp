// The metrics as the docs and the shipped dashboard name them: the table
// of docs/operations.md lists every metric the endpoint gives with its
// type, and the dashboard asks for none that it does not give.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "monitor/prometheus_text.h"
#include "tests/monitor/snapshot_fixture.h"

namespace {

std::string Source(const std::string &path) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/" + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Metric name -> type, from the TYPE lines of the endpoint's text.
std::map<std::string, std::string> Given() {
  std::map<std::string, std::string> out;
  std::string text = PrometheusText(TwoDestinations());
  std::regex type(R"(# TYPE (\S+) (\S+))");
  for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it)
    out[(*it)[1]] = (*it)[2];
  return out;
}

TEST(DocumentedMetrics, TheOperationsTableHasEveryMetricWithItsType) {
  std::string doc = Source("docs/operations.md");
  ASSERT_FALSE(doc.empty());
  std::map<std::string, std::string> documented;
  std::regex row(R"(\n\| `(tavro_store_[a-z_]+)` \| (counter|gauge) \|)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it)
    documented[(*it)[1]] = (*it)[2];
  EXPECT_EQ(documented, Given());
}

TEST(DocumentedMetrics, TheDashboardAsksOnlyForMetricsTheEndpointGives) {
  std::string dashboard = Source("docs/grafana-dashboard.json");
  ASSERT_FALSE(dashboard.empty());
  std::map<std::string, std::string> given = Given();
  std::set<std::string> asked;
  std::regex name(R"(tavro_store_[a-z_]+)");
  for (std::sregex_iterator it(dashboard.begin(), dashboard.end(), name), end; it != end; ++it)
    asked.insert((*it)[0]);
  ASSERT_FALSE(asked.empty());
  for (const std::string &n : asked) EXPECT_EQ(given.count(n), 1u) << n;
}

}  // namespace
