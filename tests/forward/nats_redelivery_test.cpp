// At least once over the network transport: a receiver that takes a
// message and dies before acknowledging it gets it again; what it has
// acknowledged comes once. Needs a nats-server (TAVRO_NATS_URL).
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "forward_fixture.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"
#include "tests/support/wait_for.h"

namespace {

constexpr uint32_t kBodyOffset = TAVRO_HDR_SIZE + 2 * TAVRO_TPL_ITEM_SIZE;

struct Receiver {
  std::mutex lock;
  std::vector<uint32_t> deliveries;  // sequence of every delivery
  bool droppedOnce = false;
};

// Takes each message; the first delivery of sequence 1 is never
// acknowledged, as by a receiver that died holding it.
void onMessage(natsConnection *nc, natsSubscription *, natsMsg *m, void *ctx) {
  auto *r = static_cast<Receiver *>(ctx);
  const char *p = natsMsg_GetData(m);
  int n = natsMsg_GetDataLength(m);
  bool ack = true;
  if (n >= static_cast<int>(kBodyOffset + 4)) {
    uint32_t sequence = tavro::rd32(p + kBodyOffset);
    std::lock_guard<std::mutex> hold(r->lock);
    r->deliveries.push_back(sequence);
    if (sequence == 1 && !r->droppedOnce) {
      r->droppedOnce = true;
      ack = false;
    }
  }
  if (ack && natsMsg_GetReply(m) != nullptr)
    natsConnection_Publish(nc, natsMsg_GetReply(m), tavro::wire::kAck.data(),
                           static_cast<int>(tavro::wire::kAck.size()));
  natsMsg_Destroy(m);
}

class NatsRedelivery : public ForwardFixture {
 protected:
  void SetUp() override {
    const char *url = getenv("TAVRO_NATS_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    ForwardFixture::SetUp();
    tavro::transport_select(false);
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, url), NATS_OK);
    std::string subject = tavro::wire::listen_subject("RECVNODE", "RECEIVER");
    ASSERT_EQ(natsConnection_Subscribe(&sub_, nc_, subject.c_str(), onMessage, &receiver_),
              NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(nc_, 2000), NATS_OK);
  }
  void TearDown() override {
    if (nc_ == nullptr) return;
    ForwardFixture::TearDown();
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
    tavro::transport_select(true);
  }
  // The deliveries once there are n (or the bound has passed).
  std::vector<uint32_t> waitDeliveries(size_t n) {
    std::vector<uint32_t> got;
    WaitFor([&] {
      std::lock_guard<std::mutex> hold(receiver_.lock);
      got = receiver_.deliveries;
      return got.size() >= n;
    }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    return got;
  }

  natsConnection *nc_ = nullptr;
  natsSubscription *sub_ = nullptr;
  Receiver receiver_;
};

TEST_F(NatsRedelivery, UnacknowledgedMessageComesAgainAndNothingElseTwice) {
  gProcess.sendTimeout = 3;  // 300 ms for the unanswered send
  addDestination(0, "RECVNODE", "RECEIVER");
  for (uint32_t i = 1; i <= 3; i++) queueMessage(0, i);
  EXPECT_EQ(waitDeliveries(4), (std::vector<uint32_t>{1, 1, 2, 3}));
  EXPECT_TRUE(WaitFor([&] { return queueLength(0) == 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)))
      << queueLength(0) << " record(s) left";
  queueMessage(0, 4);
  EXPECT_EQ(waitDeliveries(5), (std::vector<uint32_t>{1, 1, 2, 3, 4}));
  EXPECT_EQ(log_.Count("Client [RECVNODE,RECEIVER] entry=0 TAVRO_SERVER_SEND failed"), 1);
}

}  // namespace
