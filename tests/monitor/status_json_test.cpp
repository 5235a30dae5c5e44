// The JSON of /status and the page around it: the figures under their
// names, the history aligned with its times, and names that cannot close
// the page's script element.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "monitor/backlog_history.h"
#include "monitor/status_json.h"
#include "monitor/status_page.h"
#include "tests/monitor/snapshot_fixture.h"

namespace {

using nlohmann::json;

// Exceptions are off: malformed text gives a discarded value, which a test can check with
// is_discarded.
json Parsed(const std::string &text) { return json::parse(text, nullptr, false); }

TEST(StatusJson, FiguresOfTheProcessAndOfEachDestination) {
  Snapshot s = TwoDestinations();
  // No sample has been added, so below the history is checked for being an array and not for its
  // contents.
  BacklogHistory history(4);
  json doc = Parsed(StatusJson(s, history.Read(s), 5, 20));
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["store_service"], "GW1_ST");
  EXPECT_EQ(doc["time"], 1800000000u);
  EXPECT_EQ(doc["version"], "16.1.0");
  EXPECT_EQ(doc["commit"], "0123456789ab-dirty");
  // 1800000000 - 3725 = 1799996275, and the uptime is the difference between the two times.
  EXPECT_EQ(doc["start_time"], 1799996275u);
  EXPECT_EQ(doc["uptime_seconds"], 3725u);
  EXPECT_EQ(doc["sample_seconds"], 5);
  EXPECT_EQ(doc["history_seconds"], 20);
  // The fixture gives kind k the value 100 + k, so a figure written under the wrong name shows:
  // the first kind has 100 and the one with 107 is kind 7.
  EXPECT_EQ(doc["process"]["received"]["get_request"], 100);
  EXPECT_EQ(doc["process"]["received"]["other"], 107);
  EXPECT_EQ(doc["process"]["rejected"], 5);
  EXPECT_EQ(doc["process"]["receive_queue_refusals"], 9);
  EXPECT_EQ(doc["process"]["list_saves"], 4);
  ASSERT_EQ(doc["destinations"].size(), 2u);
  json away = doc["destinations"][0];
  EXPECT_EQ(away["node"], "NODE1");
  EXPECT_EQ(away["service"], "AWAY");
  EXPECT_EQ(away["records"], 164);
  EXPECT_EQ(away["bytes"], 117424);
  EXPECT_EQ(away["oldest_age_seconds"], 33);
  EXPECT_EQ(away["stored"], 170);
  EXPECT_EQ(away["forwarded"], 6);
  EXPECT_EQ(away["dropped_by_age"], 2);
  EXPECT_EQ(away["refused"], 1);
  EXPECT_EQ(away["send_failures"], 33);
  EXPECT_EQ(away["snf_episode_active"], true);
  EXPECT_EQ(away["paused"], false);
  EXPECT_TRUE(away["history"].is_array());
  EXPECT_EQ(away["limit_bytes"], 1048576);
  EXPECT_EQ(away["in_per_second_5s"], 12.5);
  // The JSON library compares numbers by value, so the integer 10 equals a figure written as 10.0.
  EXPECT_EQ(away["in_per_second_1m"], 10);
  EXPECT_EQ(away["out_per_second_1m"], 0.25);
  EXPECT_EQ(away["growth_bytes_per_second"], 7160);
  EXPECT_EQ(away["catch_up_per_second"], 2);
  EXPECT_EQ(away["drain_seconds"], 82);
  EXPECT_EQ(away["seconds_to_full"], 1800);
  EXPECT_EQ(away["full_by"], "queue");
  // 1800 seconds lie within the 3600 of an hour; the disk's 7200 further down do not, so its flag
  // is false.
  EXPECT_EQ(away["full_within_hour"], true);
  EXPECT_EQ(doc["process"]["in_per_second_5s"], 20);
  EXPECT_EQ(doc["process"]["out_per_second_1m"], 0.75);
  // The fixture sets this to -1, the mark for an unknown time, which must come out as null and not
  // as a number.
  EXPECT_TRUE(doc["process"]["drain_seconds"].is_null());
  // Comparing the whole object also catches a missing or an extra key. The reserve is 64 << 20 =
  // 67108864.
  EXPECT_EQ(doc["disk"], json::parse(R"({"path": "/var/lib/tavro/GW1/", "free_bytes": 5000000000,
      "total_bytes": 10000000000, "reserve_bytes": 67108864, "growth_bytes_per_second": 7160.0,
      "seconds_to_full": 7200, "full_within_hour": false})"));
  json odd = doc["destinations"][1];
  EXPECT_TRUE(odd["oldest_age_seconds"].is_null()) << "nothing queued: no age";
  for (const char *unknown : {"limit_bytes", "in_per_second_5s", "growth_bytes_per_second",
                              "catch_up_per_second", "seconds_to_full", "full_by"})
    EXPECT_TRUE(odd[unknown].is_null()) << unknown;
  EXPECT_TRUE(odd["drain_seconds"].is_null());
  EXPECT_EQ(odd["full_within_hour"], false);
  EXPECT_EQ(odd["paused"], true);
}

TEST(StatusJson, HistoryLinesUpWithItsTimesOldestFirst) {
  // Room for three samples, while four are added at times 1000, 1005, 1010 and 1015. The one from
  // 1000, with 0 records, must make way.
  BacklogHistory history(3);
  Snapshot s = TwoDestinations();
  Snapshot first = s;
  first.destinations.pop_back();  // the second destination comes later
  for (uint32_t t = 0; t < 4; ++t) {
    Snapshot sample = t == 0 ? first : s;
    sample.time = 1000 + t * 5;
    sample.destinations[0].records = 10 * t;
    history.Add(sample);
  }
  json doc = Parsed(StatusJson(s, history.Read(s), 5, 15));
  EXPECT_EQ(doc["history_times"], json({1005, 1010, 1015})) << "the oldest sample fell out";
  EXPECT_EQ(doc["destinations"][0]["history"], json({10, 20, 30}));
  // The fixture leaves this destination's records at their default, and the one sample without it
  // is the one that fell out, so three zeros remain.
  EXPECT_EQ(doc["destinations"][1]["history"], json({0, 0, 0}));
}

TEST(StatusJson, ANameKeepsItsBytesAndCannotEndTheScriptElement) {
  Snapshot s = TwoDestinations();
  BacklogHistory history(2);
  std::string text = StatusJson(s, history.Read(s), 5, 10);
  std::string safe = ScriptSafeJson(text);
  // Stricter than looking for the closing tag: with no '<' left, no markup can begin inside the
  // data.
  EXPECT_EQ(safe.find('<'), std::string::npos);
  json back = Parsed(safe);
  ASSERT_FALSE(back.is_discarded());
  EXPECT_EQ(back, Parsed(text)) << "the same document to a JSON reader";
  // The byte above ASCII is no valid UTF-8 on its own: replaced, not a
  // failed dump.
  std::string node = back["destinations"][1]["node"];
  // The first seven bytes are the ones before 0xff, so they must come through unchanged; what
  // stands for 0xff itself is left open.
  EXPECT_EQ(node.substr(0, 7), "a\"b\\c\nd");
  EXPECT_NE(node.find("</script><b>"), std::string::npos);

  // The page gets the plain text, not the safe one, yet must contain the safe one: StatusPage does
  // the escaping itself.
  std::string page = StatusPage(text);
  EXPECT_EQ(page.find("__STATUS_JSON__"), std::string::npos);
  EXPECT_NE(page.find(safe), std::string::npos);
  size_t open = page.find("<script id=\"first-status\"");
  ASSERT_NE(open, std::string::npos);
  // Takes the first closing tag after the opening one and compares the bytes just before it with
  // the data. Had the name's own </script> come through, the search would stop inside the data and
  // the comparison would fail.
  size_t close = page.find("</script>", open);
  EXPECT_EQ(page.substr(close - safe.size(), safe.size()), safe)
      << "the first </script> after the data is the element's own";
}

}  // namespace
