// The client version cache and the version rule behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "platform/tavro/tavro_test.h"
#include "tests/support/addresses.h"
#include "tests/support/log_capture.h"

namespace {

// Checks the rule that turns a four-part version into 1 or 0, and the per-node cache that applies
// it to clients. The fixture replaces the real node query with a fake that records each node it is
// asked about and answers by the node's name, so the length of gQueries tells a cached answer from
// a fresh query. Captured log lines and a settable clock let the last test follow what happens
// once the table is full.
struct VersionCase {
  uint32_t v[4];
  int32_t supported;
};

TEST(VersionSupportsForwardSource, Boundaries) {
  const VersionCase cases[] = {
      {{17, 0, 0, 0}, 1},    {{16, 1, 0, 0}, 1},    {{16, 0, 1, 0}, 1},
      {{16, 0, 0, 416}, 1},  {{16, 0, 0, 415}, 0},  {{16, 0, 0, 0}, 0},
      {{15, 1, 3, 11}, 1},   {{15, 1, 3, 10}, 0},   {{15, 1, 4, 99}, 0},
      {{15, 2, 3, 11}, 0},   {{15, 0, 9, 9}, 0},    {{0, 0, 0, 0}, 0},
      {{0xFFFFFFFFu, 0, 0, 0}, 1},  // unsigned: a huge major is recent
  };
  for (const VersionCase &c : cases)
    EXPECT_EQ(VersionSupportsForwardSource(c.v[0], c.v[1], c.v[2], c.v[3]), c.supported)
        << c.v[0] << "." << c.v[1] << "." << c.v[2] << "." << c.v[3];
}

std::mutex gQueriesLock;
std::vector<std::string> gQueries;

// Nodes named "NEW..." run a recent library, all others an old one.
void fakeQuery(const ServiceAddress *client, uint32_t version[4]) {
  std::lock_guard<std::mutex> hold(gQueriesLock);
  gQueries.emplace_back(client->node);
  bool recent = strncmp(client->node, "NEW", 3) == 0;
  version[0] = recent ? 16 : 15;
  version[1] = recent ? 1 : 0;
  version[2] = version[3] = 0;
}

class ClientCache : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultProcessSettings("MYSVC", "DEVNODE");
    // Slots left by an earlier test would answer without a query and upset the counts in gQueries.
    ResetClientVersionCache();
    SetNodeVersionQuery(fakeQuery);
    gQueries.clear();
    log_.Clear();
  }
  void TearDown() override {
    tavro_test_set_clock_ms(0);
    SetNodeVersionQuery(nullptr);
    ResetClientVersionCache();
  }
  // The lines that tell the table of clients is full.
  std::vector<std::string> fullTableLines() const {
    std::vector<std::string> out;
    for (const std::string &t : log_.Texts("MSG"))
      if (t.find("max # of TAVRO clients") != std::string::npos) out.push_back(t);
    return out;
  }
  LogCapture log_;
};

TEST_F(ClientCache, OneSlotPerNodeFilledByItsFirstClient) {
  ServiceAddress a = MakeAddress("NEWNODE", "SVC_A");
  ServiceAddress b = MakeAddress("newnode", "SVC_B");  // same node, other case and service
  ServiceAddress old = MakeAddress("OLDNODE", "SVC_A");
  EXPECT_EQ(ClientSupportsForwardSource(&a), 1);
  EXPECT_EQ(ClientSupportsForwardSource(&b), 1);
  EXPECT_EQ(ClientSupportsForwardSource(&old), 0);
  EXPECT_EQ(ClientSupportsForwardSource(&a), 1);
  EXPECT_EQ(ClientSupportsForwardSource(&old), 0);
  EXPECT_EQ(gQueries, (std::vector<std::string>{"NEWNODE", "OLDNODE"}));
  EXPECT_TRUE(fullTableLines().empty());
}

TEST_F(ClientCache, NodeBeyondTheTableIsAskedEveryTimeAndLoggedHourly) {
  // A clock whose transaction numbers run just ahead of the last one made,
  // so they follow it (they never go back).
  const uint64_t realMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
  // Keeps the high 32 bits of the real time and fills the low part from a new transaction number
  // plus 1000000 ms.
  const uint64_t base = (realMs & ~0xFFFFFFFFull) + TAVRO_SERVER_GENERATE_TRANSNUM() + 1000000ull;
  tavro_test_set_clock_ms(base);
  // 200 different nodes take all the slots, so the next node finds none.
  for (int i = 0; i < 200; i++) {
    ServiceAddress a = MakeAddress("OLD" + std::to_string(i), "SVC");
    ClientSupportsForwardSource(&a);
  }
  ASSERT_EQ(gQueries.size(), 200u);
  ServiceAddress extra = MakeAddress("NEWEXTRA", "SVC_X");
  EXPECT_EQ(ClientSupportsForwardSource(&extra), 1);
  EXPECT_EQ(ClientSupportsForwardSource(&extra), 1);
  EXPECT_EQ(gQueries.size(), 202u);  // never cached: one query per call
  ASSERT_EQ(fullTableLines().size(), 1u);
  EXPECT_EQ(fullTableLines()[0],
            "Information, max # of TAVRO clients supported [200] has been reached. Client "
            "[NEWEXTRA,SVC_X] could not be cached. Please contact Quarvex support.");

  // The limit is exclusive: at 3600000 ms after the first line nothing is logged, at 3600002 ms a
  // second line is.
  tavro_test_set_clock_ms(base + 3'600'000ull);  // exactly an hour
  ClientSupportsForwardSource(&extra);
  EXPECT_EQ(fullTableLines().size(), 1u);
  tavro_test_set_clock_ms(base + 3'600'002ull);
  ClientSupportsForwardSource(&extra);
  EXPECT_EQ(fullTableLines().size(), 2u);
}

}  // namespace
