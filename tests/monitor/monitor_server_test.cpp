// The endpoint over HTTP on loopback: the three pages with their types,
// reads only, a port that another listener holds, and the settings.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/process_counters.h"
#include "monitor/monitor_codes.h"
#include "monitor/monitor_server.h"
#include "platform/tavro/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/scoped_env.h"

namespace {

// Gives each test zeroed counters and a loopback port that was free when asked for. Stopping and
// restoring sit in TearDown because a failed ASSERT leaves the test body early, and a monitor left
// running or a changed variable would reach the next test.
class MonitorServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters belong to the process, not to the fixture; without the reset, the exact figures
    // expected below would depend on which tests ran before.
    ResetProcessCounters();
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    StopMonitor();
    env_.Restore();
  }
  ScopedEnv env_;
  // Sets the port alone; the address stays at its default, which the log lines checked below show
  // as 127.0.0.1.
  MonitorSettings Settings() const {
    MonitorSettings s;
    s.port = port_;
    return s;
  }
  int port_ = -1;
  LogCapture log_;
};

TEST_F(MonitorServer, ServesMetricsStatusAndThePageWithTheirTypes) {
  StatusBlock status;
  StartMonitor(Settings(), &status);
  ASSERT_EQ(status.code[0], -1) << log_.All();
  EXPECT_EQ(MonitorPort(), port_);
  EXPECT_TRUE(log_.Has("Monitoring endpoint listening on 127.0.0.1 port " + std::to_string(port_)));
  // Counted after the start, so the pages must show the counters as they stand later, not a copy
  // taken when the endpoint came up. One GET request and two rejections are the 1 and the 2 looked
  // for below.
  CountReceived(TAVRO_MT_REQ, TAVRO_TT_GET);
  CountRejected();
  CountRejected();

  httplib::Client client("127.0.0.1", port_);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The line feeds on both sides make this a whole-line match: a value of 10 would not pass for 1.
  EXPECT_NE(metrics->body.find("\ntavro_store_received_total{kind=\"get_request\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics->body.find("\ntavro_store_rejected_total 2\n"), std::string::npos);

  auto status_ = client.Get("/status");
  ASSERT_TRUE(status_);
  EXPECT_EQ(status_->status, 200);
  EXPECT_EQ(status_->get_header_value("Content-Type"), "application/json");
  // With exceptions turned off, a malformed body gives a discarded value, so the next check can
  // fail with the body printed instead of the test ending in a throw.
  nlohmann::json doc = nlohmann::json::parse(status_->body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << status_->body;
  EXPECT_EQ(doc["process"]["rejected"], 2);
  EXPECT_EQ(doc["history_seconds"], 600);

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // The placeholder must be gone and the status JSON in its place, so the page has figures before
  // it asks for any.
  EXPECT_EQ(page->body.find("__STATUS_JSON__"), std::string::npos);
  EXPECT_NE(page->body.find("\"rejected\":2"), std::string::npos) << "the first figures inside";

  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(MonitorServer, OnlyReads) {
  StatusBlock status;
  StartMonitor(Settings(), &status);
  ASSERT_EQ(status.code[0], -1) << log_.All();
  httplib::Client client("127.0.0.1", port_);
  struct Case {
    const char *method;
    // A plain function pointer is enough because the lambdas capture nothing; the client is handed
    // in on each call.
    httplib::Result (*send)(httplib::Client &);
  } cases[] = {
      {"POST", [](httplib::Client &c) { return c.Post("/metrics", "x", "text/plain"); }},
      {"PUT", [](httplib::Client &c) { return c.Put("/status", "x", "text/plain"); }},
      {"DELETE", [](httplib::Client &c) { return c.Delete("/"); }},
      {"PATCH", [](httplib::Client &c) { return c.Patch("/", "x", "text/plain"); }},
      {"OPTIONS", [](httplib::Client &c) { return c.Options("/"); }},
  };
  // The cases spread over all three pages, so a write is refused whichever one it names, and the
  // Allow header tells the client what would work.
  for (const Case &c : cases) {
    auto res = c.send(client);
    ASSERT_TRUE(res) << c.method;
    EXPECT_EQ(res->status, 405) << c.method;
    EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD") << c.method;
  }
  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// A listener that allows sharing its port, as the HTTP library's default
// does: the endpoint must still not join it.
int ShareableListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  // Both options must be set before bind to count. On Linux, SO_REUSEPORT lets sockets share a
  // port only if each of them sets it, so an endpoint that set it too would start here without an
  // error.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening matters as well as binding: on Linux, two sockets with SO_REUSEADDR may bind the
  // same port while neither listens. On failure the descriptor is closed here; on success the
  // caller must close it.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(MonitorServer, APortThatIsTakenIsAClearFailure) {
  int holder = ShareableListener(port_);
  ASSERT_GE(holder, 0);
  StatusBlock status;
  StartMonitor(Settings(), &status);
  EXPECT_EQ(status.code[0], kErrMonitorNotBound);
  EXPECT_EQ(MonitorPort(), 0);
  EXPECT_TRUE(log_.Has("Monitoring endpoint could not listen on 127.0.0.1 port " +
                       std::to_string(port_)))
      << log_.All();
  close(holder);
  // Free again: the next start has it.
  StartMonitor(Settings(), &status);
  // The same status block is used again, so the start must also overwrite the earlier error code.
  EXPECT_EQ(status.code[0], -1) << log_.All();
  EXPECT_EQ(MonitorPort(), port_);
}

TEST_F(MonitorServer, SettingsAndTheirLimits) {
  struct Case {
    const char *port, *address;
    bool valid;
    int32_t expectPort;
  } cases[] = {
      {nullptr, nullptr, true, 0},  // off by default
      {"0", nullptr, true, 0},
      {"8080", nullptr, true, 8080},
      {"65535", "::1", true, 65535},
      {"9100", "0.0.0.0", true, 9100},
      {"-1", nullptr, false, 0},
      {"65536", nullptr, false, 0},
      {"9100", "localhost", false, 0},
      {"9100", "127.0.0.1; rm -rf /", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.port ? c.port : "unset") + " " + (c.address ? c.address : "unset"));
    // A null means the variable is removed, not set to an empty text, so neither the previous row
    // nor the caller's environment shows through.
    c.port ? env_.Set("TAVRO_MONITOR_PORT", c.port) : env_.Unset("TAVRO_MONITOR_PORT");
    c.address ? env_.Set("TAVRO_MONITOR_ADDRESS", c.address)
              : env_.Unset("TAVRO_MONITOR_ADDRESS");
    MonitorSettings s;
    StatusBlock status;
    EXPECT_EQ(ReadMonitorSettings(&s, &status), c.valid);
    EXPECT_EQ(status.code[0], c.valid ? -1 : kErrMonitorSetting);
    // A refused setting leaves the port at 0 even when the port itself was fine, as with 9100 and
    // "localhost": only numeric addresses are taken.
    EXPECT_EQ(s.port, c.expectPort);
    if (c.valid) {
      EXPECT_EQ(s.address, c.address ? c.address : "127.0.0.1");
    }
  }
}

TEST_F(MonitorServer, OffWhenNoPortIsSet) {
  StatusBlock status;
  StartMonitorFromSettings(&status);
  // Being off is no error: the code is -1 as after a good start, and only the port of 0 tells the
  // two apart.
  EXPECT_EQ(status.code[0], -1);
  EXPECT_EQ(MonitorPort(), 0);
  EXPECT_FALSE(PortAnswers(port_));
}

}  // namespace
