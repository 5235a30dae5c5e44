// The Prometheus text: every metric announced once (HELP, TYPE) before
// its samples, every line in the format's grammar, label values escaped
// as the format says whatever bytes a name off the network holds.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/prometheus_text.h"
#include "tests/monitor/snapshot_fixture.h"

namespace {

// Splits at line feeds and drops them. The line feed that ends the text adds no empty last line,
// but a blank line in the middle comes back as an empty string and would fail the grammar check
// below.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Two steps show in the expected values. A byte outside printable ASCII becomes a visible \x and
// two hex digits, and that backslash is then escaped like any other: byte 0x1b ends up as \\x1b in
// the text. The NUL case gives its length of 5 because a plain C string would end at the NUL.
TEST(PrometheusLabelValue, EscapesWhatTheFormatNeedsAndKeepsItAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"NODE1", "NODE1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {std::string("nul\0x", 5), "nul\\\\x00x"},
      {"\x1b[31m", "\\\\x1b[31m"},
      {"\xc3\xa9", "\\\\xc3\\\\xa9"},
      {"</script>", "</script>"},
      {"", ""},
  };
  // UTF-8 gets no special treatment: the two bytes of one accented letter come out as two separate
  // escapes. Angle brackets mean nothing in this format and pass unchanged.
  for (const Case &c : cases) EXPECT_EQ(PrometheusLabelValue(c.in), c.out) << c.in;
}

TEST(PrometheusText, EveryMetricIsAnnouncedOnceBeforeItsSamplesAndEveryLineParses) {
  std::string text = PrometheusText(TwoDestinations());
  ASSERT_FALSE(text.empty());
  // The format wants a line feed after the last line too.
  EXPECT_EQ(text.back(), '\n');
  // The \S asks for a help text that is not empty.
  const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)$)");
  // A label value: any character but quote, backslash and line feed, or
  // one of the three escapes.
  const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)+\})? [0-9]+$)");
  // The types seen are kept for two uses: a second TYPE for a name fails at once, and the whole
  // map is compared with the expected one at the end.
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  // Name from the latest HELP line. TYPE lines and samples are held against it, so a metric's
  // samples cannot be scattered under other headers.
  std::string announced;
  for (const std::string &line : Lines(text)) {
    SCOPED_TRACE(line);
    // Checked apart from the grammar, because the patterns would let a raw control byte through
    // inside a label value or a help text.
    for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "not printable ASCII";
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "a second HELP";
      announced = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], announced) << "TYPE follows the HELP of its metric";
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "a second TYPE";
    } else {
      // The pattern takes unsigned whole numbers only, so a -1 that stands for "not known" inside
      // the snapshot would fail here if it were written out as a sample.
      ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample line";
      EXPECT_EQ(m[1], announced) << "a sample under another metric's header";
    }
  }
  const std::map<std::string, std::string> expected = {
      {"tavro_store_build_info", "gauge"},
      {"tavro_store_start_time_seconds", "gauge"},
      {"tavro_store_uptime_seconds", "gauge"},
      {"tavro_store_destinations", "gauge"},
      {"tavro_store_queue_records", "gauge"},
      {"tavro_store_queue_bytes", "gauge"},
      {"tavro_store_oldest_record_age_seconds", "gauge"},
      {"tavro_store_records_stored_total", "counter"},
      {"tavro_store_records_forwarded_total", "counter"},
      {"tavro_store_records_dropped_by_age_total", "counter"},
      {"tavro_store_records_refused_total", "counter"},
      {"tavro_store_records_dropped_total", "counter"},
      {"tavro_store_send_failures_total", "counter"},
      {"tavro_store_snf_episode_active", "gauge"},
      {"tavro_store_forwarding_paused", "gauge"},
      {"tavro_store_received_total", "counter"},
      {"tavro_store_rejected_total", "counter"},
      {"tavro_store_receive_queue_refusals_total", "counter"},
      {"tavro_store_list_saves_total", "counter"},
      {"tavro_store_replies_dropped_no_entry_total", "counter"},
      {"tavro_store_queue_limit_bytes", "gauge"},
      {"tavro_store_queue_seconds_to_full", "gauge"},
      {"tavro_store_drain_seconds", "gauge"},
      {"tavro_store_disk_free_bytes", "gauge"},
      {"tavro_store_disk_total_bytes", "gauge"},
      {"tavro_store_disk_reserve_bytes", "gauge"},
      {"tavro_store_disk_seconds_to_full", "gauge"},
  };
  // Compares both ways: a metric added without a row here fails just as one that has gone missing
  // or changed its type.
  EXPECT_EQ(types, expected);
}

TEST(PrometheusText, SamplesCarryTheFiguresOfTheirDestination) {
  std::string text = PrometheusText(TwoDestinations());
  const std::string away = R"({node="NODE1",service="AWAY"})";
  // The raw node name holds a quote, a backslash, a line feed and the byte 0xff, so one label
  // value goes through every kind of escape.
  const std::string odd = R"({node="a\"b\\c\nd\\xff</script><b>",service="SVC"})";
  // Each line is looked for with a line feed before and after, so 100 cannot match within 1005.
  // The explicit std::string is needed because the elements of a braced list must share one type,
  // and the joined ones are already strings.
  for (const std::string &line : {
           std::string("tavro_store_build_info{version=\"16.1.0\",commit=\"0123456789ab-dirty\"} 1"),
           std::string("tavro_store_start_time_seconds 1799996275"),
           std::string("tavro_store_uptime_seconds 3725"),
           std::string("tavro_store_destinations 2"),
           "tavro_store_queue_records" + away + " 164",
           "tavro_store_queue_bytes" + away + " 117424",
           "tavro_store_oldest_record_age_seconds" + away + " 33",
           "tavro_store_oldest_record_age_seconds" + odd + " 0",
           "tavro_store_records_stored_total" + away + " 170",
           "tavro_store_records_forwarded_total" + away + " 6",
           "tavro_store_records_dropped_by_age_total" + away + " 2",
           "tavro_store_records_refused_total" + away + " 1",
           "tavro_store_send_failures_total" + away + " 33",
           "tavro_store_snf_episode_active" + away + " 1",
           "tavro_store_snf_episode_active" + odd + " 0",
           "tavro_store_forwarding_paused" + away + " 0",
           "tavro_store_forwarding_paused" + odd + " 1",
           std::string("tavro_store_received_total{kind=\"get_request\"} 100"),
           std::string("tavro_store_received_total{kind=\"uns_reply\"} 105"),
           std::string("tavro_store_received_total{kind=\"other\"} 107"),
           std::string("tavro_store_rejected_total 5"),
           std::string("tavro_store_receive_queue_refusals_total 9"),
           std::string("tavro_store_list_saves_total 4"),
           "tavro_store_queue_limit_bytes" + away + " 1048576",
           "tavro_store_queue_limit_bytes" + odd + " 0",
           "tavro_store_queue_seconds_to_full" + away + " 1800",
           "tavro_store_drain_seconds" + away + " 82",
           std::string("tavro_store_disk_free_bytes 5000000000"),
           std::string("tavro_store_disk_total_bytes 10000000000"),
           std::string("tavro_store_disk_reserve_bytes 67108864"),
           std::string("tavro_store_disk_seconds_to_full 7200"),
       })
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  // What is not known gives no sample: the odd destination neither fills
  // nor has been seen catching up.
  EXPECT_EQ(text.find("tavro_store_queue_seconds_to_full" + odd), std::string::npos);
  // Searched without a value, so a sample with any figure, even 0 or -1, would be found. A figure
  // that is known to be zero is still given, as the odd destination's queue limit of 0 above.
  EXPECT_EQ(text.find("tavro_store_drain_seconds" + odd), std::string::npos);
}

TEST(PrometheusText, NoDestinationStillGivesEveryHeaderAndTheProcess) {
  // A default snapshot has no destinations, and its process counters are zero.
  Snapshot empty;
  std::string text = PrometheusText(empty);
  EXPECT_NE(text.find("\ntavro_store_destinations 0\n"), std::string::npos);
  // The next HELP follows the TYPE line directly: the header stays although no sample comes under
  // it.
  EXPECT_NE(text.find("# TYPE tavro_store_queue_records gauge\n# HELP"), std::string::npos);
  // Process counters do not depend on destinations, so zero is given as a real sample.
  EXPECT_NE(text.find("\ntavro_store_rejected_total 0\n"), std::string::npos);
}

}  // namespace
