// The status files are written by hand: they must read as the JSON and the
// Prometheus text that the queue figures say, whatever the queue names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/queue_summary/queue_summary.h"
#include "platform/queue_summary/status_text.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using qsum::QueueFigures;

// Builds the expected document with the JSON library. names and f run in parallel, and order picks
// the entries and their sequence. The library keeps object keys sorted, so its dump lists them
// alphabetically whatever the sequence here, and the handwritten output has to do the same.
nlohmann::json asTree(const std::vector<std::string> &names, const std::vector<QueueFigures> &f,
                      const std::vector<size_t> &order, int64_t updated) {
  nlohmann::json j;
  j["updated"] = updated;
  // Set as an array at once: with an empty order nothing is pushed, and the value would otherwise
  // print as null instead of [].
  j["queues"] = nlohmann::json::array();
  for (size_t i : order) {
    const QueueFigures &e = f[i];
    j["queues"].push_back({{"name", names[i]}, {"reported", e.reported}, {"state", e.state},
                           {"records", e.count}, {"records_times_rate", e.countTimesRate},
                           {"append_rate", e.rate}, {"size_mib", e.sizeMB},
                           {"size_times_fill", e.sizeTimesFactor}, {"fill_ratio", e.factor},
                           {"fill_percent", e.value1}, {"size_limited", e.limited != 0},
                           {"last_send", e.lastSend}, {"enqueued", e.enqueued},
                           {"dequeued", e.dequeued}, {"last_take", e.lastTake},
                           {"updated", e.updated}});
  }
  return j;
}

TEST(StatusText, JsonIsWhatAJsonPrinterWouldWrite) {
  // Covers the short escapes, a control byte without one (0x01), and a two-byte UTF-8 character
  // that stays as it is.
  std::vector<std::string> names = {"TAVRO_STORE_B.S", "A \"q\"\n\t\x01\\", "C \xc3\xa9"};
  std::vector<QueueFigures> f(3);
  f[0].rate = 1.5f, f[0].factor = 0.1f, f[0].count = 9, f[0].reported = true;
  f[0].limited = 1, f[0].updated = 1700000000, f[0].enqueued = 5, f[0].dequeued = 4;
  // Picks values whose printed form is easy to get wrong: a whole number in a float, a very small
  // one, and a negative time.
  f[1].rate = 2.0f, f[1].factor = 1e-7f, f[1].lastSend = -3, f[1].state = 7;
  f[2].rate = 123456.78f, f[2].factor = 0.3f, f[2].sizeMB = 2, f[2].lastTake = 99;
  // Not in index order, so a renderer that walks names from the front instead of following order
  // fails.
  std::vector<size_t> order = {1, 0, 2}, none;
  std::string json, prom;
  qsum::RenderStatus({&names, &f, &order}, 42, &json, &prom);
  // Compares the text and not the parsed values, so the indent of two, the form of numbers and the
  // final line feed count too.
  EXPECT_EQ(json, asTree(names, f, order, 42).dump(2) + "\n");
  // The same strings are passed again with their old content; the exact comparison shows that json
  // is replaced, not appended to.
  qsum::RenderStatus({&names, &f, &none}, 1, &json, &prom);
  EXPECT_EQ(json, asTree(names, f, none, 1).dump(2) + "\n") << "no queues";
}

TEST(StatusText, PrometheusValuesAndLabels) {
  std::vector<std::string> names = {"Q \"x\"\n"};
  std::vector<QueueFigures> f(1);
  // 3000000000 is above 2147483647, so a counter cut to 32 signed bits would show.
  f[0].rate = 0.25f, f[0].count = 12, f[0].enqueued = 3000000000LL, f[0].factor = 0.1f;
  std::vector<size_t> order = {0};
  std::string json, prom;
  qsum::RenderStatus({&names, &f, &order}, 1, &json, &prom);
  for (const char *line : {"# TYPE tavro_queue_enqueued_total counter\n",
                           "tavro_queue_records{queue=\"Q \\\"x\\\"\\n\"} 12\n",
                           "tavro_queue_append_rate{queue=\"Q \\\"x\\\"\\n\"} 0.25\n",
                           "tavro_queue_enqueued_total{queue=\"Q \\\"x\\\"\\n\"} 3000000000\n"})
    EXPECT_NE(prom.find(line), std::string::npos) << line << prom;
  size_t at = prom.find("tavro_queue_fill_ratio{");
  ASSERT_NE(at, std::string::npos);
  // Skips the label by finding its closing brace and space; stod then stops at the end of the
  // number.
  double ratio = std::stod(prom.substr(prom.find("} ", at) + 2));
  // 0.1f widened to double is about 0.10000000149, so a printed 0.1 would read back as a different
  // double and fail.
  EXPECT_EQ(ratio, static_cast<double>(0.1f)) << "the value reads back exactly";
}

// A name that is not UTF-8 (names come off the network) still gives a file
// that parses; a JSON printer would have refused it and ended the writer.
TEST(StatusText, NamesThatAreNotUtf8AreWrittenSafely) {
  // An invalid byte becomes one replacement character, EF BF BD: the cut sequence of two bytes
  // gives two, the surrogate of three bytes gives three. Valid sequences of three and four bytes
  // pass unchanged.
  struct Case {
    const char *name, *expected;
  } cases[] = {
      {"plain", "plain"},
      {"latin \xe9t\xe9", "latin \xef\xbf\xbdt\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"euro \xe2\x82\xac", "euro \xe2\x82\xac"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) {
    std::string out;
    qsum::AppendJsonString(&out, c.name);
    // Parsed without exceptions, so bad output fails the assertion below with its text shown.
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.get<std::string>(), c.expected) << c.name;
  }
}

TEST(StatusText, TheWriterSurvivesANameThatIsNotUtf8) {
  TempDir tmp("qstatus");
  ASSERT_TRUE(tmp.Made());
  std::string dir = tmp.Slash();
  ScopedEnv env("TAVRO_DATA_DIR", dir);
  UpdateSFQueueEntry("TAVRO_STORE_N\xff.S", 1, 2, 0, 0, 0, 0, 0, 0, 0, 0);
  // The report is written by the time this returns, so the file can be read without waiting for
  // the writer.
  QueueSummaryShutdown();
  std::string text = ReadFile(dir + "queue_status.json");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  bool found = false;
  // The queue is looked up under its written name, in which the byte 0xff has become the three
  // bytes EF BF BD.
  for (auto &q : j["queues"]) found = found || q["name"] == "TAVRO_STORE_N\xef\xbf\xbd.S";
  EXPECT_TRUE(found) << text;
}

}  // namespace
