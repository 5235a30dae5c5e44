// The main loop waits on no requester of a management request: the request
// is acknowledged before its reply goes, and the reply goes without the
// loop waiting for the requester's acknowledgement. Through a real
// nats-server, with dlgp_sim and store_process as programs.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"
#include "platform/tavro/transport_wire.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/addresses.h"

namespace {

class ManagementWaitTest : public GatewayTest {
 protected:
  void TearDown() override {
    if (registered_) {
      StatusBlock blk;
      TAVRO_SERVER_EXIT(&blk);
    }
    GatewayTest::TearDown();
  }

  // A forward status request from (node_, from) to the store service.
  std::vector<char> StatusRequest(const std::string &from) {
    TavroAddressing a;
    std::memset(&a, 0, sizeof a);
    a.msg_src = a.req_src = a.rep_dest = MakeAddress(node_, from);
    a.msg_dest = MakeAddress(node_, StoreService());
    char *msg = nullptr;
    StatusBlock blk;
    TAVRO_BLD_MGMT_REQ(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, &a, &msg, &blk);
    EXPECT_FALSE(tavro_failed(&blk));
    if (msg == nullptr) return {};
    uint32_t size = 0;
    std::memcpy(&size, msg + TAVRO_OFF_SIZE, sizeof size);
    std::vector<char> out(msg, msg + size);
    TAVRO_SERVER_FREEMSG(msg);
    return out;
  }

  bool registered_ = false;
};

// Sends, then receives, on one thread: the send returns once the store has
// acknowledged the request, and the reply waits in the receive queue.
// (When the store answered first and acknowledged at the end of its batch,
// each side waited on the other until the store's send timed out, and the
// reply was dropped as abandoned.)
TEST_F(ManagementWaitTest, AOneThreadRequesterGetsItsReply) {
  ASSERT_TRUE(StartGateway());
  std::string me = "ONE" + std::to_string(getpid() % 100000);
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, me.c_str(), &self, &blk);
  ASSERT_FALSE(tavro_failed(&blk)) << blk.code[0];
  registered_ = true;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("request " + std::to_string(round));
    std::vector<char> request = StatusRequest(me);
    TAVRO_SERVER_SEND(100, request.data(), &blk);
    ASSERT_FALSE(tavro_failed(&blk)) << blk.code[0] << StoreLog();
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      char *m = nullptr;
      if (TAVRO_SERVER_RECEIVE(100, &m, &blk) <= 0 || m == nullptr) continue;
      answered = TAVRO_SERVER_MSGTYPE(m) == TAVRO_MT_REPLY &&
                 TAVRO_SERVER_TRANSTYPE(m) == TAVRO_TT_COLLAB_SOURCE_FWD_STATUS;
      if (!answered) continue;
      int32_t result = -1, paused = -1;
      TAVRO_MGMT_PARSE_REPLY(m, &result, &paused, &blk);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(paused, 0);
    }
    EXPECT_TRUE(answered) << StoreLog();
  }
}

// A requester that subscribes and never acknowledges what it is sent: while
// it holds the store's replies unanswered, a healthy client's live replies
// go on. The store's send time-out is a minute, so a loop that waited for
// the requester would hold them back for that long.
TEST_F(ManagementWaitTest, ANonAcknowledgingRequesterDoesNotHoldBackLiveReplies) {
  dlgp_ = "EF" + std::to_string(getpid() % 100000);
  ASSERT_TRUE(gateway_.Start(ProgramPath("dlgp_sim"), {dlgp_}, env_, dir_ + "dlgp_sim.out"));
  ASSERT_TRUE(WaitFor([&] { return Client({"ping", node_, dlgp_}) == 0; }));
  ASSERT_TRUE(store_.Start(ProgramPath("store_process"), {dlgp_, "60"}, env_, dir_ + "store.out"));
  ASSERT_TRUE(WaitFor([&] { return Client({"ping", node_, StoreService()}) == 0; }));

  ChildProcess healthy;
  std::string record = dir_ + "hmi1.txt";
  ASSERT_TRUE(StartListener(&healthy, "HMI1", {"--record", record}, dir_ + "hmi1.out"));
  ASSERT_EQ(Client({"get", dlgp_, "--list-id", "1", "--frequency", "1", "--tag", "CNT.SEQ",
                    "--from", "HMI1", "--timeout", "10"}),
            0);
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 3; })) << StoreLog();

  natsConnection *nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, std::getenv("TAVRO_NATS_URL")), NATS_OK);
  std::string silent = "SILENT";
  natsSubscription *sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, nc,
                                         tavro::wire::listen_subject(node_, silent).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  std::vector<natsMsg *> held;
  for (int i = 0; i < 2; ++i) {
    std::vector<char> request = StatusRequest(silent);
    std::string storeSubject =
        tavro::wire::kind_subject(node_, StoreService(), tavro::wire::kind_of(request.data()));
    natsMsg *ack = nullptr;
    ASSERT_EQ(natsConnection_Request(&ack, nc, storeSubject.c_str(), request.data(),
                                     static_cast<int>(request.size()), 5000),
              NATS_OK)
        << "the request is acknowledged before it is answered";
    EXPECT_EQ(std::string(natsMsg_GetData(ack), natsMsg_GetDataLength(ack)),
              std::string(tavro::wire::kAck));
    natsMsg_Destroy(ack);
    natsMsg *reply = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&reply, sub, 5000), NATS_OK) << "the reply came";
    held.push_back(reply);  // never answered
  }
  size_t before = ReadRecord(record).size();
  EXPECT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= before + 10; },
                      std::chrono::seconds(15)))
      << "the healthy client's replies stopped while the requester held its replies\n"
      << StoreLog();
  for (natsMsg *m : held) natsMsg_Destroy(m);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  healthy.Signal(SIGTERM);
  healthy.WaitExit();
}

}  // namespace
