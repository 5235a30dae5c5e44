// How long the outage can last, checked against a file system of the
// test's own: store_process keeps its data directory on a 20 MiB tmpfs
// while a client that never listens is sent replies at a known rate, and
// /status and /metrics must give that file system's free and total bytes,
// the inflow, the queue's growth and the time until the disk's reserve is
// reached at it; the client then comes back and the catch-up rate and the
// drain time appear. Needs root for the mount (CI runs as root); skipped
// otherwise. The file system is unmounted whatever the outcome.
#include <httplib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/e2e/chromium.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/ports.h"

namespace {

using nlohmann::json;

constexpr int64_t kFsBytes = 20 << 20;
constexpr int64_t kReserveBytes = 16 << 20;

class Room : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting the test's tmpfs needs root";
    std::string options = "size=" + std::to_string(kFsBytes) + ",mode=0700";
    if (::mount("tavro-room-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // What runs on the file system goes first, then the file system.
    store_.Kill();
    gateway_.Kill();
    listener_.Kill();
    if (mounted_) {
      EXPECT_EQ(::umount2(dir_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    GatewayTest::TearDown();
  }

  json Status(httplib::Client *http) {
    auto res = http->Get("/status");
    if (!res || res->status != 200) return json();
    return json::parse(res->body, nullptr, false);
  }

  bool mounted_ = false;
  ChildProcess listener_;
};

const json *DestinationOf(const json &status, const std::string &service) {
  if (!status.is_object() || !status["destinations"].is_array()) return nullptr;
  for (const json &d : status["destinations"])
    if (d["service"] == service) return &d;
  return nullptr;
}

// The sample line of a metric (with its labels) in the text; "" when absent.
std::string MetricLine(const std::string &text, const std::string &prefix) {
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST_F(Room, TheDiskFillsAtTheInflowAndTheEstimateSaysWhen) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  env_["TAVRO_MONITOR_PORT"] = std::to_string(port);
  env_["TAVRO_QUEUE_MIN_FREE_MB"] = std::to_string(kReserveBytes >> 20);
  storeArgs_ = {"-MAXQUEUEFILESIZE", "64"};  // above the disk: the disk comes first
  ASSERT_TRUE(StartGateway()) << StoreLog();
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(WaitFor([&] { return Status(&http).is_object(); })) << StoreLog();

  // 10 replies a second for a client that is away (some 700 bytes each:
  // the 4 MiB above the reserve last about 10 minutes).
  const std::string client = "ROOMCLI";
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "1", "--frequency", "1",
                    "--tag", "STR.TEXT"},
                   &out),
            0)
      << out;
  // Two looks 10 s apart once the growth has a window: the test's own
  // measure of the growth, from the queue's bytes.
  json first, last;
  ASSERT_TRUE(WaitFor(
      [&] {
        first = Status(&http);
        const json *d = DestinationOf(first, client);
        return d && (*d)["records"].get<int64_t>() >= 20 && !(*d)["growth_bytes_per_second"].is_null();
      },
      std::chrono::seconds(30)))
      << first.dump() << StoreLog();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  last = Status(&http);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  int64_t freeNow = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  const json *a = DestinationOf(first, client);
  const json *d = DestinationOf(last, client);
  ASSERT_TRUE(a && d) << last.dump();
  std::cout << "/status disk: " << last["disk"].dump() << "\n/status destination: " << d->dump()
            << "\n/status process: " << last["process"].dump() << "\n";
  for (const char *m :
       {"tavro_store_disk_free_bytes", "tavro_store_disk_total_bytes",
        "tavro_store_disk_reserve_bytes", "tavro_store_disk_seconds_to_full",
        "tavro_store_queue_bytes{", "tavro_store_queue_limit_bytes{",
        "tavro_store_queue_seconds_to_full{", "tavro_store_records_stored_total{",
        "tavro_store_records_forwarded_total{", "tavro_store_received_total{kind=\"get_reply\"}"})
    std::cout << "/metrics: " << MetricLine(metrics->body, m) << "\n";

  // The file system: its size as mounted, its free bytes as statvfs gives
  // them (less what the queue grew between the two looks), the reserve.
  const json &disk = last["disk"];
  EXPECT_EQ(disk["total_bytes"], kFsBytes);
  EXPECT_EQ(disk["reserve_bytes"], kReserveBytes);
  EXPECT_NEAR(disk["free_bytes"].get<double>(), static_cast<double>(freeNow), 1 << 20);
  EXPECT_LT(disk["free_bytes"].get<int64_t>(), kFsBytes - (*d)["bytes"].get<int64_t>() + 1)
      << "the queue's bytes are on the file system";

  // The inflow: 10 replies a second; nothing goes out.
  EXPECT_NEAR((*d)["in_per_second_1m"].get<double>(), 10, 2) << d->dump();
  EXPECT_NEAR((*d)["in_per_second_5s"].get<double>(), 10, 3) << d->dump();
  EXPECT_EQ((*d)["out_per_second_1m"], 0);
  EXPECT_NEAR(last["process"]["in_per_second_1m"].get<double>(), 10, 2);
  // The growth: what the queue grew between the test's two looks.
  double seconds = last["time"].get<double>() - first["time"].get<double>();
  double grown = static_cast<double>((*d)["bytes"].get<int64_t>() - (*a)["bytes"].get<int64_t>());
  double growth = (*d)["growth_bytes_per_second"].get<double>();
  EXPECT_NEAR(growth, grown / seconds, 0.25 * grown / seconds) << d->dump();
  double perRecord = static_cast<double>((*d)["bytes"].get<int64_t>()) / (*d)["records"].get<double>();
  EXPECT_NEAR(growth, 10 * perRecord, 0.2 * 10 * perRecord);

  // The time to full: the room above the reserve at that growth, the disk
  // first (the queue's limit is above the disk), within the hour.
  double room = static_cast<double>(disk["free_bytes"].get<int64_t>() - kReserveBytes);
  EXPECT_NEAR(disk["seconds_to_full"].get<double>(), room / disk["growth_bytes_per_second"].get<double>(), 2);
  EXPECT_EQ((*d)["seconds_to_full"], disk["seconds_to_full"]);
  EXPECT_EQ((*d)["full_by"], "disk");
  EXPECT_EQ((*d)["full_within_hour"], true);
  EXPECT_EQ((*d)["limit_bytes"], 64 << 20);
  EXPECT_GT(disk["seconds_to_full"].get<int64_t>(), 60);
  EXPECT_LT(disk["seconds_to_full"].get<int64_t>(), 3600);
  EXPECT_NE(MetricLine(metrics->body, "tavro_store_disk_total_bytes"), "");
  EXPECT_EQ(MetricLine(metrics->body, "tavro_store_disk_total_bytes"),
            "tavro_store_disk_total_bytes " + std::to_string(kFsBytes));

  // The page marks the destination and the disk: full within the hour.
  std::string chromium = FindChromium();
  if (!chromium.empty()) {
    std::string dom;
    ASSERT_TRUE(RenderedPage(chromium, port, dir_, &dom));
    EXPECT_NE(dom.find("<tr class=\"outage full-soon\" data-destination=\"" + node_ + "/" + client),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<div id=\"disk\" data-full-soon=\"true\">Disk " + dir_), std::string::npos)
        << dom;
    size_t row = dom.find("data-destination=\"" + node_ + "/" + client);
    size_t cell = dom.find("<td class=\"full-in full-soon\">", row);
    EXPECT_NE(cell, std::string::npos) << dom;
    std::cout << "page: " << dom.substr(dom.find("<h1>"), dom.find("</table>") - dom.find("<h1>"))
              << "\n";
  }

  // The client comes back: the backlog is forwarded, the catch-up rate is
  // measured and kept, and nothing fills any more.
  ASSERT_TRUE(StartListener(&listener_, client, {}, dir_ + "listener.out")) << listener_.Output();
  json caught;
  ASSERT_TRUE(WaitFor(
      [&] {
        caught = Status(&http);
        const json *c = DestinationOf(caught, client);
        return c && (*c)["records"].get<int64_t>() < 10 && !(*c)["catch_up_per_second"].is_null();
      },
      std::chrono::seconds(60)))
      << caught.dump() << StoreLog();
  const json *c = DestinationOf(caught, client);
  std::cout << "/status after the catch-up: " << c->dump() << "\n";
  EXPECT_GT((*c)["catch_up_per_second"].get<double>(), 10) << "faster than the inflow";
  EXPECT_FALSE((*c)["drain_seconds"].is_null());
  EXPECT_LE((*c)["drain_seconds"].get<int64_t>(), 1);
}

}  // namespace
