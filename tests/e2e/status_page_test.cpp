// The status page in a real browser: store_process with a backlog (its
// client away) serves /, headless Chromium loads it and runs its script,
// and the rendered page shows the destination in an outage with its
// backlog, as /metrics gives it. Skipped when no Chromium is installed.
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/tavro/build_info.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"
#include "tests/e2e/chromium.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/ports.h"

namespace {

// The figure of a metric's sample for service `service`; -1 when absent.
long long MetricOf(const std::string &text, const std::string &metric,
                   const std::string &service) {
  std::regex line(metric + R"(\{node="[^"]*",service=")" + service + R"("\} ([0-9]+))");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stoll(m[1]) : -1;
}

class StatusPage : public GatewayTest {};

TEST_F(StatusPage, ChromiumShowsTheDestinationInAnOutageWithItsBacklog) {
  std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (nor the setting chromium)";
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  env_["TAVRO_MONITOR_PORT"] = std::to_string(port);
  ASSERT_TRUE(StartGateway()) << StoreLog();
  ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); })) << StoreLog();

  // Replies for a client that never listens pile up in its store queue.
  const std::string client = "AWAYCLI";
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "4", "--frequency", "2",
                    "--tag", "CNT.SEQ"},
                   &out),
            0)
      << out;
  // A second client away, whose name is markup: the page shows it as text.
  const std::string markup = "<i>X<i\"'&";
  ASSERT_EQ(Client({"get", dlgp_, "--from", markup, "--list-id", "5", "--frequency", "10",
                    "--tag", "CNT.SEQ"},
                   &out),
            0)
      << out;
  httplib::Client http("127.0.0.1", port);
  long long backlog = -1;
  ASSERT_TRUE(WaitFor([&] {
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return false;
    backlog = MetricOf(res->body, "tavro_store_queue_records", client);
    return backlog >= 5 && MetricOf(res->body, "tavro_store_snf_episode_active", client) == 1 &&
           res->body.find("service=\"<i>X<i\\\"'&\"") != std::string::npos;
  }))
      << "no backlog in /metrics\n" << StoreLog();

  std::string dom;
  ASSERT_TRUE(RenderedPage(chromium, port, dir_, &dom));

  std::regex row("<tr class=\"outage\" data-destination=\"" + node_ + "/" + client +
                 "\">.*?<td class=\"records\">([0-9]+)</td>");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, row)) << dom;
  EXPECT_GE(std::stoll(m[1]), backlog) << "the client is still away: the backlog only grows";
  EXPECT_NE(dom.find("<td class=\"state\">outage</td>"), std::string::npos);
  EXPECT_NE(dom.find("<polyline points=\""), std::string::npos) << "the backlog is drawn";
  EXPECT_NE(dom.find("data-state=\"live\""), std::string::npos)
      << "the page's own fetch of /status answered\n" << dom;
  EXPECT_NE(dom.find(StoreService()), std::string::npos);
  EXPECT_NE(dom.find("<span id=\"build\">version " + std::string(TavroVersion()) + " (commit " +
                     TavroCommit() + "), started "),
            std::string::npos)
      << "the title line names the build and the start\n" << dom;
  EXPECT_NE(dom.find("<td class=\"out\">"), std::string::npos) << "the rates are shown";
  EXPECT_NE(dom.find("&lt;i&gt;X&lt;i\"'&amp;"), std::string::npos) << "the name as text\n" << dom;
  EXPECT_EQ(dom.find("<i>X"), std::string::npos) << "the name made into markup\n" << dom;

  // The client comes back: the stored records are forwarded and counted,
  // and the episode ends.
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {}, dir_ + "listener.out")) << listener.Output();
  std::string metrics;
  ASSERT_TRUE(WaitFor([&] {
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return false;
    metrics = res->body;
    return MetricOf(metrics, "tavro_store_records_forwarded_total", client) >= backlog &&
           MetricOf(metrics, "tavro_store_snf_episode_active", client) == 0;
  }))
      << metrics << StoreLog();
  EXPECT_GE(MetricOf(metrics, "tavro_store_send_failures_total", client), 1);
  EXPECT_GE(MetricOf(metrics, "tavro_store_records_stored_total", client),
            MetricOf(metrics, "tavro_store_records_forwarded_total", client));
  EXPECT_EQ(MetricOf(metrics, "tavro_store_records_refused_total", client), 0);
  std::smatch saves;
  ASSERT_TRUE(std::regex_search(metrics, saves, std::regex("\ntavro_store_list_saves_total ([0-9]+)")));
  EXPECT_GE(std::stoll(saves[1]), 2) << "the scan list and the store list were saved";
  EXPECT_NE(metrics.find("\ntavro_store_received_total{kind=\"get_request\"} 2\n"), std::string::npos);
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.WaitExit(), 0);
}

}  // namespace
