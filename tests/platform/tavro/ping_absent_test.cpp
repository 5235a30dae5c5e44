// Pings through a real nats-server of a service that nobody served a moment
// ago: the library remembers the server's "no responder" for
// ping_absent_ms, and nothing else. Skipped when TAVRO_NATS_URL is unset.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/tavro/tavro.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"
#include "tests/platform/tavro/frames.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

namespace {

// A service that only answers pings, on a connection of its own.
class PingResponder {
 public:
  PingResponder(const std::string &url, const std::string &service) {
    ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK &&
          natsConnection_Subscribe(&sub_, nc_,
                                   tavro::wire::listen_subject("pingnode", service).c_str(),
                                   answer, nullptr) == NATS_OK &&
          natsConnection_FlushTimeout(nc_, 2000) == NATS_OK;
  }
  ~PingResponder() { stop(); }
  bool ok() const { return ok_; }
  // Leaves the subject; the server has seen it when this returns.
  void stop() {
    if (sub_) {
      natsSubscription_Unsubscribe(sub_);
      natsConnection_FlushTimeout(nc_, 2000);
      natsSubscription_Destroy(sub_);
      sub_ = nullptr;
    }
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
      nc_ = nullptr;
    }
  }

 private:
  static void answer(natsConnection *nc, natsSubscription *, natsMsg *m, void *) {
    if (natsMsg_GetReply(m))
      natsConnection_Publish(nc, natsMsg_GetReply(m), tavro::wire::kPong.data(),
                             static_cast<int>(tavro::wire::kPong.size()));
    natsMsg_Destroy(m);
  }
  natsConnection *nc_ = nullptr;
  natsSubscription *sub_ = nullptr;
  bool ok_ = false;
};

class PingAbsent : public ::testing::Test {
 protected:
  ScopedEnv env_;  // put back as it was when the test ends
  void SetUp() override {
    const char *url = std::getenv("TAVRO_NATS_URL");
    if (!url || !*url) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    url_ = url;
    tavro::transport_select(false);
    env_.Set("TAVRO_NODE", "pingnode");
  }
    int32_t ping(const std::string &service) {
    StatusBlock b;
    TAVRO_SERVER_CONNECT_SERVICE("pingnode", service.c_str(), &b);
    return code_of(b);
  }
  static std::string unique(const std::string &base) {
    return base + "_" + std::to_string(getpid());
  }
  std::string url_;
};

TEST_F(PingAbsent, NoResponderIsRememberedForTheWindowOnly) {
  env_.Set("TAVRO_PING_ABSENT_MS", "600000");
  std::string late = unique("LATE");
  EXPECT_EQ(ping(late), TAVRO_E_NO_RESPONDER);
  PingResponder responder(url_, late);
  ASSERT_TRUE(responder.ok());
  EXPECT_EQ(ping(late), TAVRO_E_NO_RESPONDER) << "within the window the server is not asked";
  env_.Set("TAVRO_PING_ABSENT_MS", "0");
  EXPECT_EQ(ping(late), -1) << "a window of 0 asks every time";

  // A short window runs out: the service that came up is then seen.
  std::string soon = unique("SOON");
  env_.Set("TAVRO_PING_ABSENT_MS", "20");
  EXPECT_EQ(ping(soon), TAVRO_E_NO_RESPONDER);
  PingResponder second(url_, soon);
  ASSERT_TRUE(second.ok());
  int32_t code = TAVRO_E_NO_RESPONDER;
  WaitFor([&] { return (code = ping(soon)) == -1; }, std::chrono::seconds(5),
          std::chrono::milliseconds(5));
  EXPECT_EQ(code, -1);
}

TEST_F(PingAbsent, AnAnsweredPingIsNeverRemembered) {
  env_.Set("TAVRO_PING_ABSENT_MS", "600000");
  std::string gone = unique("GONE");
  PingResponder responder(url_, gone);
  ASSERT_TRUE(responder.ok());
  EXPECT_EQ(ping(gone), -1);
  responder.stop();
  EXPECT_EQ(ping(gone), TAVRO_E_NO_RESPONDER) << "a service that went away is seen at once";
}

}  // namespace
