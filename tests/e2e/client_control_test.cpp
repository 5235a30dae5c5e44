// tavro_client notify and collab against a service this test plays: what
// each notification carries, and how collab waits for the management reply
// (sent, as a store service sends it, while the request is still held),
// prints it, and ends when the reply is missing, malformed or refused.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/addresses.h"
#include "tests/support/registration.h"

namespace {

// Most rows go through Serve: it starts the client as a child process, receives the message sent
// to FAKE_ST into got_, runs the row's callback while that message is still held, then takes it
// and waits for the exit. The test body afterwards checks the saved message, the exit status and
// output_. SetUp has to register FAKE_ST before a client starts.
constexpr const char *kFake = "FAKE_ST";

class ClientControl : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // GTEST_SKIP in the base SetUp only leaves that function, so without this check the
    // registration would be tried with no server configured.
    if (IsSkipped()) return;
    ASSERT_TRUE(registration_.Register(0, kFake));
    self_ = registration_.Self();
  }

  // Runs tavro_client with args and hands the one message it sends here to
  // answer before taking it; the client's exit status.
  int Serve(const std::vector<std::string> &args, const std::function<void(char *)> &answer) {
    ChildProcess c;
    if (!c.Start(ProgramPath("tavro_client"), args, env_, dir_ + "serve.out")) return -1;
    StatusBlock blk;
    char *msg = nullptr;
    for (int i = 0; i < 100 && msg == nullptr; ++i) {
      int32_t n = TAVRO_SERVER_RECEIVE(100, &msg, &blk);
      if (n <= 0) msg = nullptr;
    }
    if (msg != nullptr) {
      got_.assign(msg, msg + TAVRO_SERVER_MSGSIZE(msg));
      answer(msg);
    }
    // Must stay behind answer: a reply sent after this receive would no longer reach a client
    // whose request is still held. The tests read got_ from here on, not msg.
    TAVRO_SERVER_RECEIVE(10, &msg, &blk);  // takes the message
    int rc = c.WaitExit(std::chrono::seconds(30));
    output_ = c.Output();
    return rc;
  }

  Registration registration_;
  ServiceAddress self_{};
  std::vector<char> got_;
  std::string output_;
};

// The sender differs by command: shut comes from TAVRO_CLIENT or the --from name, remove from
// FAKE_FW (kFake with _FW in place of _ST), and cleanup from the client address given in the
// arguments.
TEST_F(ClientControl, NotificationsCarryTheCommandAndTheClientAddress) {
  struct Case {
    std::vector<std::string> args;
    uint32_t transType;
    uint32_t command;  // MSG only
    std::string from;  // node/service
  } cases[] = {
      {{"notify", "shut", node_, kFake}, TAVRO_TT_SHUT, 0, node_ + "/TAVRO_CLIENT"},
      {{"notify", "shut", node_, kFake, "--from", "OPERATOR"}, TAVRO_TT_SHUT, 0,
       node_ + "/OPERATOR"},
      {{"notify", "remove", node_, kFake, "CLINODE", "CLISVC"}, TAVRO_TT_MSG,
       TAVRO_CMD_REMOVE_STORE_FILE, node_ + "/FAKE_FW"},
      {{"notify", "cleanup", node_, kFake, "CLINODE", "CLISVC"}, TAVRO_TT_MSG,
       TAVRO_CMD_CLEANUP_STORE_FILE, "CLINODE/CLISVC"},
  };
  for (const Case &c : cases) {
    // The argument count tells the two shut rows apart: 4 without --from, 6 with it.
    SCOPED_TRACE(c.args[1] + " " + std::to_string(c.args.size()));
    // Serve leaves got_ alone when no message arrives, so without this the previous row's message
    // would pass for this one's.
    got_.clear();
    ASSERT_EQ(Serve(c.args, [](char *) {}), 0) << output_;
    ASSERT_FALSE(got_.empty());
    char *m = got_.data();
    EXPECT_EQ(TAVRO_SERVER_MSGTYPE(m), static_cast<uint32_t>(TAVRO_MT_NOTIF));
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m), c.transType);
    const ServiceAddress *src = TAVRO_SERVER_MSGSRC(m);
    EXPECT_EQ(FieldName(src->node) + "/" + FieldName(src->service), c.from);
    EXPECT_NE(output_.find("sent " + c.args[1]), std::string::npos) << output_;
    if (c.transType != TAVRO_TT_MSG) continue;
    uint32_t command = 0, word = 0;
    int32_t length = 0;
    char *body = nullptr;
    ServiceAddress source;
    StatusBlock blk;
    TAVRO_SERVER_PARSE_TPL_MSG(m, &command, &source, &word, &length, &body, &blk);
    ASSERT_LE(blk.code[0], 0);
    EXPECT_EQ(command, c.command);
    ASSERT_EQ(length, 68);
    ServiceAddress client;
    // The client address starts 4 bytes into the 68-byte body; memcpy is used because that spot in
    // a char buffer need not be aligned for the struct.
    std::memcpy(&client, body + 4, sizeof client);
    EXPECT_EQ(FieldName(client.node), "CLINODE");
    EXPECT_EQ(FieldName(client.service), "CLISVC");
  }
}

// The reply as the store service builds it, with a result and a paused
// status; edit may change it before it is sent.
std::function<void(char *)> Reply(int32_t resultCode, int32_t paused,
                                  const std::function<void(std::vector<char> *)> &edit = {}) {
  // Captures by value, since the returned function runs after Reply's parameters are gone. A
  // failed ASSERT inside leaves only this function; Serve still takes the request and waits for
  // the client.
  return [=](char *request) {
    StatusBlock result, blk;
    TAVRO_SERVER_INITBLK(&result);
    if (resultCode != 0) TAVRO_SERVER_LDBLK(13, resultCode, &result);
    char *reply = nullptr;
    TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(request, &result, paused, &reply, &blk);
    ASSERT_NE(reply, nullptr);
    std::vector<char> bytes(reply, reply + TAVRO_SERVER_MSGSIZE(reply));
    TAVRO_SERVER_FREEMSG(reply);
    if (edit) edit(&bytes);
    TAVRO_SERVER_SEND(50, bytes.data(), &blk);
    EXPECT_LE(blk.code[0], 0) << "the client did not take the reply while its request was held";
  };
}

TEST_F(ClientControl, CollabPrintsTheReplyAndFailsWithTheReason) {
  auto collab = [&](const std::string &action) {
    return std::vector<std::string>{"collab", action, node_, kFake, "--timeout", "2"};
  };
  // A reply of another transaction type goes before the right one.
  auto otherFirst = [](char *request) {
    // The wrong-type reply says paused 0 and the right one paused 1, so the expected "status=1"
    // proves the first was passed over; had it been used, the client would print "status=0".
    Reply(0, 0, [](std::vector<char> *b) {
      uint32_t tt = TAVRO_TT_RESUME_COLLABORATIVE;
      std::memcpy(b->data() + TAVRO_OFF_TRANSTYPE, &tt, sizeof tt);
    })(request);
    Reply(0, 1)(request);
  };
  // Drops the last 8 bytes and lowers the size field to match. The send is given no length, so an
  // unchanged field would claim 8 bytes more than the vector holds.
  auto cutShort = Reply(0, 0, [](std::vector<char> *b) {
    uint32_t size = static_cast<uint32_t>(b->size() - 8);
    b->resize(size);
    std::memcpy(b->data() + TAVRO_OFF_SIZE, &size, sizeof size);
  });
  struct Case {
    std::string action;
    std::function<void(char *)> answer;
    int rc;
    std::string output;
    uint32_t transType;
  } cases[] = {
      {"status", Reply(0, 1), 0, "status=1 pause pending\n", TAVRO_TT_COLLAB_SOURCE_FWD_STATUS},
      {"status", Reply(0, 0), 0, "status=0 no pause pending\n", TAVRO_TT_COLLAB_SOURCE_FWD_STATUS},
      {"status", otherFirst, 0, "status=1 pause pending\n", TAVRO_TT_COLLAB_SOURCE_FWD_STATUS},
      {"refresh", Reply(0, 0), 0, "refresh done by " + node_ + "/FAKE_ST\n",
       TAVRO_TT_REFRESH_COLLABORATIVE},
      {"resume", Reply(0, 0), 0, "resume done by " + node_ + "/FAKE_ST\n",
       TAVRO_TT_RESUME_COLLABORATIVE},
      {"resume", Reply(13500, 0), 1, "resume failed at " + node_ + "/FAKE_ST: result code 13500",
       TAVRO_TT_RESUME_COLLABORATIVE},
      {"status", cutShort, 1, "malformed reply from", TAVRO_TT_COLLAB_SOURCE_FWD_STATUS},
      {"status", [](char *) {}, 1, "no reply from " + node_ + "/FAKE_ST within 2 s",
       TAVRO_TT_COLLAB_SOURCE_FWD_STATUS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action + ": " + c.output);
    got_.clear();
    EXPECT_EQ(Serve(collab(c.action), c.answer), c.rc) << output_;
    // A success must print exactly the expected line; a failure only has to contain the reason.
    if (c.rc == 0)
      EXPECT_EQ(output_, c.output);
    else
      EXPECT_NE(output_.find(c.output), std::string::npos) << output_;
    ASSERT_FALSE(got_.empty());
    char *m = got_.data();
    EXPECT_EQ(TAVRO_SERVER_MSGTYPE(m), static_cast<uint32_t>(TAVRO_MT_REQ));
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m), c.transType);
    EXPECT_EQ(FieldName(TAVRO_SERVER_REPDEST(m)->node), node_);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(FieldName(TAVRO_SERVER_REPDEST(m)->service).rfind("TAVRO_COLLAB_", 0), 0u);
  }

  // Nobody at the address: the send is refused at once.
  std::string out;
  // Uses Client, as no message arrives here for Serve to take. The text "failed" rather than "no
  // reply" shows that the send itself was refused, not that the 5 s ran out.
  EXPECT_EQ(Client({"collab", "status", node_, "NOSUCH_ST", "--timeout", "5"}, &out), 1);
  EXPECT_NE(out.find("status to " + node_ + "/NOSUCH_ST failed"), std::string::npos) << out;
}

}  // namespace
