// Who may tell the store what, through a real nats-server: with the shipped
// rights (docs/nats-permissions.conf) a stranger sends no control at all;
// on any server the store checks what a message says of its sender; and
// floods of junk and of requests cost the gateway's replies nothing.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/transport_wire.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/reply_fixture.h"

namespace {

namespace wire = tavro::wire;
using storetest::buildReply;
using storetest::i32;

int Occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

natsConnection *Connect(const std::string &url, const std::string &user = "",
                        const std::string &password = "") {
  natsOptions *o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  // A user reads answers only under its own inbox prefix, as the library
  // sets it.
  if (!user.empty()) {
    natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
    natsOptions_SetCustomInboxPrefix(o, ("_INBOX." + user).c_str());
  }
  natsConnection *nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  return s == NATS_OK ? nc : nullptr;
}

// The answer to one message sent as the library sends it; "" when none
// came in time (the server dropped it, or nobody took it).
std::string Request(natsConnection *nc, const std::string &subject, const std::vector<char> &m) {
  natsMsg *reply = nullptr;
  std::string answer;
  if (natsConnection_Request(&reply, nc, subject.c_str(), m.data(), static_cast<int>(m.size()),
                             1000) == NATS_OK)
    answer.assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return answer;
}

std::vector<char> Owned(char *msg) {
  std::vector<char> out(msg, msg + TAVRO_SERVER_MSGSIZE(msg));
  TAVRO_SERVER_FREEMSG(msg);
  return out;
}

std::vector<char> Notification(uint32_t transType, const ServiceAddress &from,
                               const ServiceAddress &to) {
  TavroAddressing a{};
  a.msg_src = from;
  a.req_src = from;
  a.msg_dest = to;
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_NOTIF(transType, &a, nullptr, 0, &msg, &blk);
  return Owned(msg);
}

std::vector<char> StoreCommand(uint32_t command, const ServiceAddress &from,
                               const ServiceAddress &to, const ServiceAddress &client) {
  TavroAddressing a{};
  a.msg_src = from;
  a.req_src = from;
  a.msg_dest = to;
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_STORE_CMD(&a, command, &client, sizeof client, &msg, &blk);
  return Owned(msg);
}

// A GET or CANC request for CNT.SEQ of list listId.
// A header word of a built message. The size check keeps the optimised
// build from warning that a copied vector may be shorter than a header.
void SetWord(std::vector<char> *message, size_t offset, uint32_t value) {
  ASSERT_GE(message->size(), offset + 4);
  tavro::wr32(message->data() + offset, value);
}

std::vector<char> RequestMessage(bool cancel, const ServiceAddress &from, const ServiceAddress &reqSrc,
                          const ServiceAddress &to, int32_t listId) {
  const char names[] = "CNT.SEQ\0";
  TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 1, 1}, {TAVRO_DT_INT32, 0, 4, 1}};
  TavroRequest r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = from;
  r.addr.req_src = reqSrc;
  r.addr.msg_dest = to;
  r.addr.rep_dest = reqSrc;
  r.second = 1;
  r.list_id = listId;
  r.frequency = 10;
  r.tags = TavroTagList{1, names, 8, tpl, nullptr, nullptr};
  char *msg = nullptr;
  StatusBlock blk;
  if (cancel)
    TAVRO_BLD_CANCREQ(&r, &msg, &blk);
  else
    TAVRO_BLD_GETREQ(&r, &msg, &blk);
  return Owned(msg);
}

// A nats-server of the test's own with the rights the package's generator
// writes for the test's client nodes (the shipped docs/nats-permissions.conf
// is its output for the example nodes), on a free loopback port, with a
// password of its own for each user.
class RightsServer {
 public:
  ::testing::AssertionResult Start(const std::string &dir, const std::vector<std::string> &nodes) {
    port_ = FreeLoopbackPort();
    if (port_ < 0) return ::testing::AssertionFailure() << "no free port";
    std::ofstream(dir + "client-nodes") << [&] {
      std::string text = "# the test's client nodes\n";
      for (const std::string &n : nodes) text += n + "\n";
      return text;
    }();
    ChildProcess generator;
    if (!generator.Start(std::string(TAVRO_SOURCE_DIR) + "/packaging/tavro-nats-rights",
                         {"--service", "MYSVC", dir + "client-nodes"}, {},
                         dir + "nats-permissions.conf", dir + "rights.err") ||
        generator.WaitExit() != 0)
      return ::testing::AssertionFailure() << "tavro-nats-rights failed: "
                                           << ReadFile(dir + "rights.err");
    std::ofstream(dir + "nats.conf") << "listen: 127.0.0.1:" << port_
                                     << "\ninclude \"nats-permissions.conf\"\n";
    std::map<std::string, std::string> env;
    for (const char *user : {"store", "gateway", "operator"}) {
      std::string upper = user;
      for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env["TAVRO_" + upper + "_PASSWORD"] = Password(user);
    }
    for (const std::string &n : nodes) {
      std::string upper = n;
      for (char &c : upper) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env["TAVRO_CLIENT_" + upper + "_PASSWORD"] = Password("client_" + n);
    }
    if (!server_.Start("nats-server", {"-c", dir + "nats.conf"}, env, dir + "nats.out"))
      return ::testing::AssertionFailure() << "nats-server did not start";
    return WaitFor([&] { return PortAnswers(port_); }) << ": nats-server does not listen\n"
                                                         << server_.Output();
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  static std::string Password(const std::string &user) {
    return "pw-" + user + "-" + std::to_string(getpid());
  }
  // What the server logged (its violations among it).
  std::string Output() const { return server_.Output(); }

 private:
  int port_ = -1;
  ChildProcess server_;
};

// The store process and dlgp_sim for the DLGP service MYSVC, the names
// the shipped rights give, each program under its own user; the client
// nodes are the test's node and a partner.
class RightsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (IsSkipped()) return;
    partner_ = "E2EP" + std::to_string(getpid());
    collabFile_ = dir_ + "collaborative.pairs";
    env_["TAVRO_COLLAB_FILE"] = collabFile_;
    std::ofstream(collabFile_) << node_ << " " << partner_ << "\n" << partner_ << " " << node_ << "\n";
    ASSERT_TRUE(server_.Start(dir_, {node_, partner_}));
  }

  std::string ClientUser(const std::string &node = "") const {
    return "client_" + (node.empty() ? node_ : node);
  }

  std::map<std::string, std::string> EnvAs(const std::string &user,
                                           const std::string &node = "") const {
    std::map<std::string, std::string> env = env_;
    env["TAVRO_NATS_URL"] = server_.Url();
    env["TAVRO_NATS_USER"] = user;
    env["TAVRO_NATS_PASSWORD"] = RightsServer::Password(user);
    if (!node.empty()) env["TAVRO_NODE"] = node;
    return env;
  }

  int ClientAs(const std::string &user, const std::vector<std::string> &args,
               std::string *out = nullptr, const std::string &node = "") {
    ChildProcess c;
    std::string file = dir_ + "client" + std::to_string(++runs_) + ".out";
    if (!c.Start(ProgramPath("tavro_client"), args, EnvAs(user, node), file)) return -1;
    int rc = c.WaitExit(std::chrono::seconds(30));
    if (out) *out = c.Output();
    return rc;
  }

  // A listener of TAVRO_CLIENT on node under that node's user.
  ::testing::AssertionResult ListenAs(ChildProcess *l, const std::string &node,
                                      const std::vector<std::string> &more,
                                      const std::string &outFile) {
    std::vector<std::string> args = {"listen", "--service", "TAVRO_CLIENT", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    if (!l->Start(ProgramPath("tavro_client"), args, EnvAs(ClientUser(node), node), outFile))
      return ::testing::AssertionFailure() << "tavro_client did not start";
    return WaitFor([&] { return l->Output().find("listening as") != std::string::npos; })
           << ": the listener never said it listens\n" << l->Output();
  }

  ::testing::AssertionResult StartServices() {
    if (!gateway_.Start(ProgramPath("dlgp_sim"), {"MYSVC"}, EnvAs("gateway"), dir_ + "dlgp.out"))
      return ::testing::AssertionFailure() << "dlgp_sim did not start";
    if (!WaitFor([&] { return ClientAs("operator", {"ping", node_, "MYSVC"}) == 0; }))
      return ::testing::AssertionFailure() << "the gateway does not answer\n" << gateway_.Output();
    if (!store_.Start(ProgramPath("store_process"), {"MYSVC"}, EnvAs("store"), dir_ + "store.out"))
      return ::testing::AssertionFailure() << "store_process did not start";
    return WaitFor([&] { return ClientAs(ClientUser(), {"ping", node_, "MYSVC_ST"}) == 0; })
           << ": the store service does not answer\n" << store_.Output();
  }

  std::string StoreLog() { return ReadFile(dir_ + "MYSVC_ST.log") + store_.Output(); }

  RightsServer server_;
  ChildProcess gateway_, store_;
  std::string partner_, collabFile_;
};

// CNT.SEQ of each reply a listener recorded, in order.
std::vector<long long> Counts(const std::vector<RecordLine> &lines) {
  std::vector<long long> out;
  for (const RecordLine &r : lines) out.push_back(std::stoll("0" + r.Tag("CNT.SEQ")));
  return out;
}

// Every step of the counter is one (a repeat of the last is a duplicate
// delivery, allowed across a restart): nothing lost, nothing out of order.
::testing::AssertionResult Gapless(const std::vector<long long> &counts) {
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i] != counts[i - 1] + 1 && counts[i] != counts[i - 1])
      return ::testing::AssertionFailure()
             << "CNT.SEQ goes from " << counts[i - 1] << " to " << counts[i] << " at reply " << i;
  return ::testing::AssertionSuccess();
}

// The whole story under the generated rights, each program under its own
// user: a client's request, the gateway's replies (streamed, after it
// pinged the store), the store forwarding to two collaborative partners,
// an outage of one and its catch-up, the operator's collaborative control,
// clean-up and shutdown. The server refuses nothing any of them does.
TEST_F(RightsTest, TheWholeStoryRunsUnderTheShippedRights) {
  ASSERT_TRUE(StartServices());
  ChildProcess a, b;
  std::string recordA = dir_ + "a.txt", recordB = dir_ + "b.txt";
  ASSERT_TRUE(ListenAs(&a, node_, {"--record", recordA}, dir_ + "la.out"));
  ASSERT_TRUE(ListenAs(&b, partner_, {"--record", recordB}, dir_ + "lb1.out"));
  std::string out;
  ASSERT_EQ(ClientAs(ClientUser(), {"get", "MYSVC", "--node", node_, "--from", "TAVRO_CLIENT",
                                    "--list-id", "6", "--frequency", "2", "--tag", "CNT.SEQ"},
                     &out),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] {
    return ReadRecord(recordA).size() >= 3 && ReadRecord(recordB).size() >= 3;
  })) << "the replies do not reach both partners\n" << StoreLog() << server_.Output();

  // The partner goes away; its replies are stored meanwhile and come
  // when it is back, in order.
  b.Signal(SIGTERM);
  ASSERT_EQ(b.WaitExit(), 0);
  const std::string clientB = "Client [" + partner_ + ",TAVRO_CLIENT]";
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find(clientB + " TAVRO_SERVER_SEND failed") != std::string::npos;
  })) << StoreLog();
  size_t aBefore = ReadRecord(recordA).size();
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(recordA).size() >= aBefore + 5; }));
  ASSERT_TRUE(ListenAs(&b, partner_, {"--record", recordB, "--resume"}, dir_ + "lb2.out"));
  ASSERT_TRUE(WaitFor([&] {
    std::vector<long long> ca = Counts(ReadRecord(recordA)), cb = Counts(ReadRecord(recordB));
    return !cb.empty() && cb.back() >= ca.back();
  }, std::chrono::seconds(20))) << "the partner did not catch up\n" << StoreLog();

  // The operator's collaborative control and commands.
  const std::vector<std::string> asOperator = {node_, "MYSVC_ST", "--from", "OPERATOR"};
  auto collab = [&](const std::string &action) {
    std::vector<std::string> args = {"collab", action};
    args.insert(args.end(), asOperator.begin(), asOperator.end());
    return ClientAs("operator", args, &out);
  };
  ASSERT_EQ(collab("status"), 0) << out;
  EXPECT_EQ(out, "status=0 no pause pending\n");
  ASSERT_EQ(collab("refresh"), 0) << out;
  EXPECT_EQ(out, "refresh done by " + node_ + "/MYSVC_ST\n");
  ASSERT_EQ(ClientAs("operator", {"notify", "cleanup", node_, "MYSVC_ST", "OTHERNODE", "GONE"},
                     &out),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("STORE RECEIVED CMD TO CLEAN UP STORE FILE: OTHERNODE:GONE") !=
           std::string::npos;
  })) << StoreLog();
  for (ChildProcess *l : {&a, &b}) {
    l->Signal(SIGTERM);
    ASSERT_EQ(l->WaitExit(), 0);
  }
  EXPECT_TRUE(Gapless(Counts(ReadRecord(recordA))));
  EXPECT_TRUE(Gapless(Counts(ReadRecord(recordB))));
  EXPECT_EQ(Counts(ReadRecord(recordB)).front(), 1);
  ASSERT_EQ(ClientAs("operator", {"notify", "shut", node_, "MYSVC_ST"}, &out), 0) << out;
  EXPECT_EQ(store_.WaitExit(std::chrono::seconds(15)), 0);
  std::string gatewayLog = ReadFile(dir_ + "MYSVC.log") + gateway_.Output();
  EXPECT_EQ(gatewayLog.find("reply not sent"), std::string::npos) << gatewayLog;
  EXPECT_EQ(server_.Output().find("Violation"), std::string::npos) << server_.Output();
}

// Under the generated rights another client's user sees none of a
// client's or the gateway's stream messages, cannot publish where their
// acknowledgements go nor on the store's control subject, and a stranger
// cannot log in: the client's replies go on without a gap.
TEST_F(RightsTest, AnotherClientsUserAndAStrangerCannotSteerStreams) {
  ASSERT_TRUE(StartServices());
  ChildProcess a;
  std::string record = dir_ + "a.txt";
  ASSERT_TRUE(ListenAs(&a, node_, {"--record", record}, dir_ + "la.out"));
  std::string out;
  ASSERT_EQ(ClientAs(ClientUser(), {"get", "MYSVC", "--node", node_, "--from", "TAVRO_CLIENT",
                                    "--list-id", "7", "--frequency", "1", "--tag", "CNT.SEQ"},
                     &out),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 3; })) << StoreLog();

  natsConnection *other =
      Connect(server_.Url(), ClientUser(partner_), RightsServer::Password(ClientUser(partner_)));
  ASSERT_NE(other, nullptr);
  natsSubscription *seen = nullptr;
  for (const std::string &subject :
       {wire::listen_subject(node_, "TAVRO_CLIENT"), wire::kind_subject(node_, "MYSVC_ST", wire::Kind::kReply),
        std::string("_INBOX.store.>")}) {
    natsSubscription *sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, other, subject.c_str()), NATS_OK);
    if (seen) natsSubscription_Destroy(seen);
    seen = sub;
    natsConnection_Flush(other);
    natsMsg *m = nullptr;
    EXPECT_NE(natsSubscription_NextMsg(&m, sub, 500), NATS_OK) << subject << " was seen";
    natsMsg_Destroy(m);
  }
  natsSubscription_Destroy(seen);
  const char sack[] = "TAVRO-SACK 60";
  natsConnection_Publish(other, "_INBOX.store.guessed.0", sack, sizeof sack - 1);
  std::vector<char> stop = Notification(TAVRO_TT_STOPGET, MakeAddress(node_, "TAVRO_CLIENT"),
                                        MakeAddress(node_, "MYSVC_ST"));
  natsMsg *m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, wire::kind_subject(node_, "MYSVC_ST", wire::Kind::kControl).c_str(),
                           "_INBOX.client_x.0", stop.data(), static_cast<int>(stop.size())),
            NATS_OK);
  natsMsgHeader_Set(m, "Tavro-Stream", "0123456789abcdef0123456789abcdef");
  natsMsgHeader_Set(m, "Tavro-Seq", "61");
  natsMsgHeader_Set(m, "Tavro-Acked", "60");
  natsConnection_PublishMsg(other, m);
  natsMsg_Destroy(m);
  natsConnection_Flush(other);
  natsConnection_Destroy(other);

  // A stranger: no user, or a client's user with a wrong password.
  EXPECT_EQ(Connect(server_.Url()), nullptr);
  EXPECT_EQ(Connect(server_.Url(), ClientUser(), "not-the-password"), nullptr);

  size_t before = ReadRecord(record).size();
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= before + 20; })) << StoreLog();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.WaitExit(), 0);
  EXPECT_TRUE(Gapless(Counts(ReadRecord(record))));
  EXPECT_EQ(SummaryValue(a.Output(), "gaps"), 0) << a.Output();
  std::string violations = server_.Output();
  EXPECT_NE(violations.find("Subscription Violation - User \"" + ClientUser(partner_)),
            std::string::npos)
      << violations;
  EXPECT_NE(violations.find("Publish Violation - User \"" + ClientUser(partner_)),
            std::string::npos)
      << violations;
  for (const std::string &user : {std::string("store"), std::string("gateway"), ClientUser()})
    EXPECT_EQ(violations.find("Violation - User \"" + user + "\""), std::string::npos) << user;
  EXPECT_EQ(StoreLog().find("Ignoring received STOPGET"), std::string::npos);
}

// Whatever sender a stranger (here a client's user) writes into the header,
// it sends no shutdown, store command or management request: the server
// drops what it may not publish, and the store refuses control that comes
// on the requests' subject. The operator's user may send them.
TEST_F(RightsTest, AStrangerSendsNoControlWhateverSenderItWrites) {
  ASSERT_TRUE(StartServices());
  std::string out;
  ASSERT_EQ(ClientAs(ClientUser(), {"get", "MYSVC", "--tag", "CNT.SEQ", "--frequency", "5"}, &out), 0)
      << out;
  const std::string client = "TAVRO_CLIENT";
  struct Attempt {
    std::vector<std::string> args;
  } attempts[] = {
      {{"notify", "shut", node_, "MYSVC_ST", "--timeout", "1"}},
      {{"notify", "remove", node_, "MYSVC_ST", node_, client, "--timeout", "1"}},  // as MYSVC_FW
      {{"notify", "cleanup", node_, "MYSVC_ST", node_, client, "--timeout", "1"}},
      {{"collab", "refresh", node_, "MYSVC_ST", "--timeout", "1"}},
      {{"collab", "resume", node_, "MYSVC_ST", "--timeout", "1"}},
  };
  for (const Attempt &a : attempts) {
    SCOPED_TRACE(a.args[0] + " " + a.args[1]);
    EXPECT_NE(ClientAs(ClientUser(), a.args, &out), 0) << out;
    // The server dropped it: no answer, not a refusal or a usage error.
    EXPECT_NE(out.find("the destination did not answer in time"), std::string::npos) << out;
  }
  // The same control sent where the stranger may publish: refused.
  natsConnection *nc = Connect(server_.Url(), ClientUser(), RightsServer::Password(ClientUser()));
  ASSERT_NE(nc, nullptr);
  ServiceAddress store = MakeAddress(node_, "MYSVC_ST");
  ServiceAddress forward = MakeAddress(node_, "MYSVC_FW");
  std::string onRequests = wire::kind_subject(node_, "MYSVC_ST", wire::Kind::kRequest);
  for (const std::vector<char> &m :
       {Notification(TAVRO_TT_SHUT, forward, store),
        StoreCommand(TAVRO_CMD_REMOVE_STORE_FILE, forward, store, MakeAddress(node_, client))}) {
    std::string answer = Request(nc, onRequests, m);
    EXPECT_EQ(answer.rfind("TAVRO-REFUSED a ctl message on the req subject", 0), 0u) << answer;
  }
  EXPECT_EQ(Request(nc, wire::kind_subject(node_, "MYSVC_ST", wire::Kind::kControl),
                    Notification(TAVRO_TT_SHUT, forward, store)),
            "")
      << "the server does not pass it on";
  natsConnection_Destroy(nc);

  EXPECT_EQ(ClientAs(ClientUser(), {"ping", node_, "MYSVC_ST"}), 0) << "the store still runs";
  std::string log = StoreLog();
  for (const char *line : {"Received Shutdown message", "Unexpected notification",
                           "STORE RECEIVED CMD", "Received Refresh Collaborative",
                           "Received Resume Collaborative"})
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;

  // The operator's user may clean up (from the client's address, as the
  // tool sends it) and shut down.
  ASSERT_EQ(ClientAs("operator", {"notify", "cleanup", node_, "MYSVC_ST", node_, client}, &out), 0)
      << out;
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("STORE RECEIVED CMD TO CLEAN UP STORE FILE: " + node_ + ":" +
                           client) != std::string::npos;
  }));
  ASSERT_EQ(ClientAs("operator", {"notify", "shut", node_, "MYSVC_ST"}, &out), 0) << out;
  EXPECT_EQ(store_.WaitExit(std::chrono::seconds(15)), 0);
}

// Replies come only from the gateway's user: a stranger cannot publish a
// reply at all, whichever client it names.
TEST_F(RightsTest, AStrangerSendsNoReply) {
  ASSERT_TRUE(StartServices());
  natsConnection *nc = Connect(server_.Url(), ClientUser(), RightsServer::Password(ClientUser()));
  ASSERT_NE(nc, nullptr);
  ServiceAddress client = MakeAddress(node_, "TAVRO_CLIENT");
  char *reply = buildReply(TAVRO_TT_GET, 1, {i32("CNT.SEQ", 7)}, client,
                           MakeAddress(node_, "MYSVC_ST"), MakeAddress(node_, "MYSVC"));
  std::vector<char> m = Owned(reply);
  EXPECT_EQ(Request(nc, wire::kind_subject(node_, "MYSVC_ST", wire::Kind::kReply), m), "");
  EXPECT_EQ(Request(nc, wire::kind_subject(node_, "MYSVC_ST", wire::Kind::kRequest), m)
                .rfind("TAVRO-REFUSED a rep message on the req subject", 0),
            0u);
  natsConnection_Destroy(nc);
}

// On a server without rights the store still checks what a message says
// of its sender against what it names: a cancel of another node's request
// and a reply from off the gateway's node are ignored, and the client's
// request goes on being served. Names with line breaks stay one line.
class SourceChecks : public GatewayTest {};

// The attacks on streams through the programs on an open server, without
// and with a site key: a stranger who sees the store's subjects and the
// client's. Without the key the stranger's own streams and acknowledgements
// past what was sent change nothing; with it neither does a whole copy of
// the gateway's stream nor an acknowledgement of what was sent but not yet
// taken (docs/operations.md has the table).
class OpenServerStreams : public GatewayTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || !GetParam()) return;
    std::string key = dir_ + "site.key";
    std::ofstream(key) << "e2e site key " << getpid() << " 0123456789abcdef\n";
    env_["TAVRO_SITE_KEY_FILE"] = key;
  }

  // The next stream message on subject, seen by nc's subscription sub.
  static natsMsg *NextStreamMessage(natsSubscription *sub) {
    for (int i = 0; i < 50; ++i) {
      natsMsg *m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 2000) != NATS_OK) return nullptr;
      const char *v = nullptr;
      if (natsMsgHeader_Get(m, "Tavro-Stream", &v) == NATS_OK) return m;
      natsMsg_Destroy(m);
    }
    return nullptr;
  }

  static std::string Header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : "";
  }

  static void Publish(natsConnection *nc, const std::string &subject, const std::string &reply,
                      const std::vector<char> &bytes, const std::string &id, uint64_t seq,
                      uint64_t acked) {
    natsMsg *m = nullptr;
    if (natsMsg_Create(&m, subject.c_str(), reply.c_str(), bytes.data(),
                       static_cast<int>(bytes.size())) != NATS_OK)
      return;
    natsMsgHeader_Set(m, "Tavro-Stream", id.c_str());
    natsMsgHeader_Set(m, "Tavro-Seq", std::to_string(seq).c_str());
    natsMsgHeader_Set(m, "Tavro-Acked", std::to_string(acked).c_str());
    natsConnection_PublishMsg(nc, m);
    natsMsg_Destroy(m);
  }
};

// Attack 1: acknowledging the gateway's replies in the store's name.
TEST_P(OpenServerStreams, AStrangerCannotAcknowledgeTheGatewaysRepliesInTheStoresName) {
  ASSERT_TRUE(StartGateway());
  const std::string client = "VICTIMCLI";
  std::string record = dir_ + "victim.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "l.out"));
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "5", "--frequency", "1",
                    "--tag", "CNT.SEQ"},
                   &out),
            0)
      << out;
  natsConnection *nc = Connect(std::getenv("TAVRO_NATS_URL"));
  ASSERT_NE(nc, nullptr);
  natsSubscription *sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(
                &sub, nc, wire::kind_subject(node_, StoreService(), wire::Kind::kReply).c_str()),
            NATS_OK);
  natsMsg *seen = NextStreamMessage(sub);
  ASSERT_NE(seen, nullptr) << "the gateway streams its replies";
  std::string id = Header(seen, "Tavro-Stream"), reply = natsMsg_GetReply(seen);
  uint64_t seq = std::stoull(Header(seen, "Tavro-Seq"));
  std::vector<char> bytes(natsMsg_GetData(seen), natsMsg_GetData(seen) + natsMsg_GetDataLength(seen));
  natsMsg_Destroy(seen);
  std::vector<char> control = Notification(TAVRO_TT_STOPGET, MakeAddress(node_, dlgp_),
                                           MakeAddress(node_, StoreService()));
  Publish(nc, wire::kind_subject(node_, StoreService(), wire::Kind::kControl), "_INBOX.stranger.0",
          control, id, seq + 41, seq + 40);
  Publish(nc, wire::kind_subject(node_, StoreService(), wire::Kind::kReply), "_INBOX.stranger.0",
          bytes, id, seq + 41, seq + 40);
  if (GetParam())  // a whole copy: open without the key (docs/operations.md)
    Publish(nc, wire::kind_subject(node_, StoreService(), wire::Kind::kReply), reply, bytes, id,
            seq + 41, seq + 40);
  ASSERT_EQ(natsConnection_FlushTimeout(nc, 5000), NATS_OK);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);

  size_t before = ReadRecord(record).size();
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= before + 50; },
                      std::chrono::seconds(30)))
      << StoreLog();
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.WaitExit(), 0);
  EXPECT_EQ(SummaryValue(listener.Output(), "gaps"), 0) << listener.Output();
  EXPECT_TRUE(Gapless(Counts(ReadRecord(record))));
  std::string gatewayLog = ReadFile(dir_ + dlgp_ + ".log") + gateway_.Output();
  EXPECT_EQ(gatewayLog.find("reply not sent"), std::string::npos) << gatewayLog;
  if (GetParam()) {
    EXPECT_NE(StoreLog().find("dropped: it does not carry the site key's MAC"), std::string::npos)
        << StoreLog();
  }
}

// Attack 2: acknowledging the store's forwarding in the client's name,
// while a backlog drains to it after an outage.
TEST_P(OpenServerStreams, AStrangerCannotAcknowledgeTheStoresForwardingInTheClientsName) {
  ASSERT_TRUE(StartGateway());
  const std::string client = "VICTIMFWD";
  std::string record = dir_ + "fwd.txt";
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "8", "--frequency", "1",
                    "--tag", "CNT.SEQ"},
                   &out),
            0)
      << out;
  // The client is away: its replies are stored, a backlog to drain.
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("Client [" + node_ + "," + client + "] TAVRO_SERVER_SEND failed") !=
           std::string::npos;
  })) << StoreLog();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  natsConnection *nc = Connect(std::getenv("TAVRO_NATS_URL"));
  ASSERT_NE(nc, nullptr);
  natsSubscription *sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, nc,
                                         wire::kind_subject(node_, client, wire::Kind::kReply).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record, "--resume"}, dir_ + "l.out"));
  natsMsg *seen = NextStreamMessage(sub);
  ASSERT_NE(seen, nullptr) << "the store streams its forwarding\n" << StoreLog();
  std::string reply = natsMsg_GetReply(seen);
  uint64_t seq = std::stoull(Header(seen, "Tavro-Seq"));
  natsMsg_Destroy(seen);
  std::vector<std::string> forged = {"TAVRO-SACK " + std::to_string(seq + 100000)};
  if (GetParam()) forged.push_back("TAVRO-SACK " + std::to_string(seq + 20));  // sent, not taken
  for (const std::string &f : forged)
    natsConnection_Publish(nc, reply.c_str(), f.data(), static_cast<int>(f.size()));
  ASSERT_EQ(natsConnection_FlushTimeout(nc, 5000), NATS_OK);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);

  ASSERT_TRUE(WaitFor([&] { return StoreLog().find("SnF episode ends") != std::string::npos; },
                      std::chrono::seconds(30)))
      << StoreLog();
  size_t before = ReadRecord(record).size();
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= before + 10; })) << StoreLog();
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.WaitExit(), 0);
  EXPECT_EQ(SummaryValue(listener.Output(), "gaps"), 0) << listener.Output();
  std::vector<long long> counts = Counts(ReadRecord(record));
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.front(), 1) << "the backlog from its first reply";
  EXPECT_TRUE(Gapless(counts));
}

INSTANTIATE_TEST_SUITE_P(SiteKey, OpenServerStreams, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "keyed" : "open";
                         });

// Attack 4: a reply destination whose node fills its 32 bytes, another
// client's 31-byte node plus one byte, is refused with its code; the
// client on that node gets only its own replies.
TEST_F(SourceChecks, ADestinationThatFillsItsNameFieldIsRefusedNotCut) {
  ASSERT_TRUE(StartGateway());
  std::string node31 = "N" + std::to_string(getpid());
  node31.resize(31, 'L');
  const std::string client = "TAVRO_CLIENT";
  std::string record = dir_ + "n31.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "n31.out", node31));
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--list-id", "31", "--frequency", "2", "--tag", "CNT.SEQ",
                    "--reply-node", node31, "--reply-service", client},
                   &out),
            0)
      << out;
  natsConnection *nc = Connect(std::getenv("TAVRO_NATS_URL"));
  ASSERT_NE(nc, nullptr);
  ServiceAddress store = MakeAddress(node_, StoreService());
  int32_t listId = 40;
  for (const char *extra : {"X", " "}) {
    ServiceAddress dest;
    std::memset(&dest, 0, sizeof dest);
    std::memcpy(dest.node, (node31 + extra).data(), TAVRO_NAME_LEN);
    std::memcpy(dest.service, client.c_str(), client.size());
    std::vector<char> get = RequestMessage(false, MakeAddress(node_, "ASKER"), dest, store, ++listId);
    EXPECT_EQ(Request(nc, wire::kind_subject(node_, StoreService(), wire::Kind::kRequest), get),
              "TAVRO-ACK");
  }
  natsConnection_Destroy(nc);
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 10; })) << StoreLog();
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.WaitExit(), 0);
  for (const RecordLine &r : ReadRecord(record)) EXPECT_EQ(r.list, 31) << "a reply of another destination";
  std::string log = StoreLog();
  EXPECT_NE(log.find("Rejected GET request from node:" + node_ + " service:ASKER: 13302: the reply "
                     "destination node:" + node31 + "X service:TAVRO_CLIENT fills its 32 bytes"),
            std::string::npos)
      << log;
}

TEST_F(SourceChecks, ForgedCancelsAndRepliesChangeNothing) {
  ASSERT_TRUE(StartGateway());
  const std::string client = "CHECKCLI";
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "7", "--frequency", "2",
                    "--tag", "CNT.SEQ"},
                   &out),
            0)
      << out;
  natsConnection *nc = Connect(std::getenv("TAVRO_NATS_URL"));
  ASSERT_NE(nc, nullptr);
  ServiceAddress store = MakeAddress(node_, StoreService());
  ServiceAddress victim = MakeAddress(node_, client);
  ServiceAddress stranger = MakeAddress("OTHERNODE", "EVIL");
  auto ack = [&](const std::vector<char> &m) {
    return Request(nc, wire::kind_subject(node_, StoreService(), wire::kind_of(m.data())), m);
  };
  EXPECT_EQ(ack(RequestMessage(true, stranger, victim, store, 7)), "TAVRO-ACK");
  std::vector<char> reply = Owned(buildReply(TAVRO_TT_GET, 7, {i32("CNT.SEQ", 1)}, victim, store,
                                             MakeAddress("OTHERNODE", dlgp_)));
  EXPECT_EQ(ack(reply), "TAVRO-ACK");
  // A name that holds a line break and an escape sequence.
  ServiceAddress hostile = MakeAddress("EVIL\nMSG [X] forged\x1b[2J", "S\r");
  std::vector<char> put = RequestMessage(false, hostile, hostile, store, 9);
  SetWord(&put, TAVRO_OFF_TRANSTYPE, TAVRO_TT_PUT);
  EXPECT_EQ(ack(put), "TAVRO-ACK");
  natsConnection_Destroy(nc);

  ASSERT_TRUE(WaitFor([&] {
    std::string log = StoreLog();
    return log.find("Unexpected PUT request") != std::string::npos;
  })) << StoreLog();
  std::string log = StoreLog();
  EXPECT_NE(log.find("Cancel from node:OTHERNODE service:EVIL ignored: it names the request "
                     "source node:" + node_ + " service:" + client + " of another node"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Reply from node:OTHERNODE service:" + dlgp_ + " ignored"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unexpected PUT request from node:EVIL\\x0AMSG [X] forged\\x1B[2J "
                     "service:S\\x0D"),
            std::string::npos)
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("MSG [X] forged", 0), 0u) << "a forged line: " << line;

  // The request was not cancelled: its replies still come to the client.
  std::string record = dir_ + "received.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "l.out"));
  EXPECT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 3; }, std::chrono::seconds(15)))
      << StoreLog();
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.WaitExit(), 0);
}

// Destinations whose nodes differ only past the first "." are one subject
// on the server, so they share one store file: what is stored for
// HW.<n>/TAVRO_CLIENT is delivered to the service that listens on node HW.
// HW_<n> stays apart.
TEST_F(SourceChecks, DottedNodesShareTheFileOfTheNodeTheyAreDeliveredTo) {
  ASSERT_TRUE(StartGateway());
  const std::string base = "HW" + std::to_string(getpid() % 100000);
  const std::string dotted = base + ".5826", plain = base, underscore = base + "_5826";
  std::string out;
  int32_t listId = 20;
  for (const std::string &node : {dotted, plain, underscore}) {
    ASSERT_EQ(Client({"get", dlgp_, "--list-id", std::to_string(++listId), "--frequency", "2",
                      "--tag", "CNT.SEQ", "--reply-node", node, "--reply-service",
                      "TAVRO_CLIENT"},
                     &out),
              0)
        << out;
  }
  auto exists = [&](const std::string &node) {
    return std::filesystem::exists(dir_ + "TAVRO_STORE_" + node + ".TAVRO_CLIENT");
  };
  ASSERT_TRUE(WaitFor([&] { return exists(plain) && exists(underscore); },
                      std::chrono::seconds(15)))
      << StoreLog();
  EXPECT_FALSE(exists(dotted)) << "the dotted node has no file of its own";

  // The listener on the plain node gets what was asked for both.
  std::string record = dir_ + "hw.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, "TAVRO_CLIENT", {"--record", record}, dir_ + "hw.out",
                            plain));
  auto lists = [&] {
    std::set<int> seen;
    for (const RecordLine &r : ReadRecord(record)) seen.insert(r.list);
    return seen;
  };
  EXPECT_TRUE(WaitFor([&] { return lists().count(21) && lists().count(22); },
                      std::chrono::seconds(15)))
      << StoreLog();
  EXPECT_EQ(lists().count(23), 0u) << "the underscore node's replies are not its";
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.WaitExit(), 0);
}

// A flood of each kind of message a stranger can send, each from a sender
// of its own: the store log grows by a few lines per kind, not a line per
// message. Each kind's growth per message is printed (the table of the
// operations notes).
TEST_F(SourceChecks, AFloodOfEachKindCostsTheLogAFewLines) {
  env_["TAVRO_DIAG"] = "0";  // the operator's diagnostics log every message by design
  ASSERT_TRUE(StartGateway());
  natsConnection *nc = Connect(std::getenv("TAVRO_NATS_URL"));
  ASSERT_NE(nc, nullptr);
  ServiceAddress store = MakeAddress(node_, StoreService());
  const std::string onReq = wire::kind_subject(node_, StoreService(), wire::Kind::kRequest);
  const std::string onRep = wire::kind_subject(node_, StoreService(), wire::Kind::kReply);
  const std::string onCtl = wire::kind_subject(node_, StoreService(), wire::Kind::kControl);
  struct Kind {
    std::string name, subject;
    std::vector<char> message;
  };
  std::vector<Kind> kinds;
  auto from = [&](const std::string &service) { return MakeAddress("FLOODNODE", service); };
  auto get = [&](const std::string &service) {
    return RequestMessage(false, from(service), from(service), store, 3);
  };
  kinds.push_back({"junk on .req", onReq, std::vector<char>(40, 'j')});
  {
    std::vector<char> m = get("UNKNOWN");
    SetWord(&m, TAVRO_OFF_MSGTYPE, 7);
    kinds.push_back({"unknown message type", onCtl, m});
  }
  {
    std::vector<char> m = get("PUT");
    SetWord(&m, TAVRO_OFF_TRANSTYPE, TAVRO_TT_PUT);
    kinds.push_back({"PUT request", onReq, m});
  }
  {
    std::vector<char> m = get("BODILESS");
    m.resize(TAVRO_HDR_SIZE);
    SetWord(&m, TAVRO_OFF_SIZE, TAVRO_HDR_SIZE);
    SetWord(&m, TAVRO_OFF_TPLSIZE, 0);
    kinds.push_back({"GET that does not parse", onReq, m});
  }
  {
    std::vector<char> m = get("FREQ0");
    const size_t frequency = TAVRO_HDR_SIZE + 12 * 14 + 4 * 3 + 32 + 4 * 2;  // after the template
    SetWord(&m, frequency, 0);
    kinds.push_back({"GET with frequency 0", onReq, m});
  }
  {
    std::vector<char> m = get("ZERODEST");
    std::memset(m.data() + TAVRO_OFF_REPDEST, 0, sizeof(ServiceAddress));
    kinds.push_back({"GET with an all-zero reply destination", onReq, m});
  }
  {
    std::vector<char> m = get("FULLDEST");
    std::memset(m.data() + TAVRO_OFF_REPDEST, 'F', TAVRO_NAME_LEN);
    kinds.push_back({"GET whose reply node fills 32 bytes", onReq, m});
  }
  {
    std::vector<char> m = get("CTRLDEST");
    std::memcpy(m.data() + TAVRO_OFF_REPDEST, "BAD\nNODE", 9);
    kinds.push_back({"GET whose reply node needs escaping", onReq, m});
  }
  kinds.push_back({"DISCONNECT", onCtl, Notification(TAVRO_TT_DISCONNECT, from("DISC"), store)});
  kinds.push_back({"STOPGET", onCtl, Notification(TAVRO_TT_STOPGET, from("STOPGET"), store)});
  kinds.push_back({"REMOVE STORE FILE from a stranger", onCtl,
                   StoreCommand(TAVRO_CMD_REMOVE_STORE_FILE, from("REMOVE"), store,
                                MakeAddress(node_, "VICTIM"))});
  kinds.push_back({"cancel of another node's request", onReq,
                   RequestMessage(true, from("CANCEL"), MakeAddress(node_, "VICTIM"), store, 3)});
  kinds.push_back({"reply from off the gateway's node", onRep,
                   Owned(buildReply(TAVRO_TT_GET, 3, {i32("CNT.SEQ", 1)},
                                    MakeAddress(node_, "VICTIM"), store, from("REPLY")))});
  {
    TavroAddressing a{};
    a.msg_src = a.req_src = from("FWDSTATUS");
    a.msg_dest = store;
    char *msg = nullptr;
    StatusBlock blk;
    TAVRO_BLD_MGMT_REQ(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, &a, &msg, &blk);
    kinds.push_back({"forward status request from a stranger", onCtl, Owned(msg)});
  }

  const int kFlood = 500;
  const std::string logFile = dir_ + StoreService() + ".log";
  auto settled = [&] {  // the log stops growing: the flood is taken in
    size_t last = ReadFile(logFile).size();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      size_t now = ReadFile(logFile).size();
      if (now == last) return now;
      last = now;
    }
    return last;
  };
  std::string table;
  for (const Kind &k : kinds) {
    size_t before = settled();
    for (int i = 0; i < kFlood; ++i)
      natsConnection_PublishRequest(nc, k.subject.c_str(), "_INBOX.flood", k.message.data(),
                                    static_cast<int>(k.message.size()));
    ASSERT_EQ(natsConnection_FlushTimeout(nc, 10000), NATS_OK);
    size_t grown = settled() - before;
    table += "  " + k.name + ": " + std::to_string(grown) + " bytes, " +
             std::to_string(static_cast<double>(grown) / kFlood) + " per message\n";
    // One line a sender a period, and its count of what was left out.
    EXPECT_LE(grown, 600u) << k.name << "\n" << ReadFile(logFile).substr(before);
  }
  natsConnection_Destroy(nc);
  std::cout << "store log growth under a flood of " << kFlood << " of each kind:\n" << table;
  EXPECT_EQ(Client({"ping", node_, StoreService()}), 0) << "the store still runs";
}

// A burst of junk and a burst of 5000 GET requests from a stranger while
// the gateway's replies flow: no reply of the gateway is refused or times
// out, the client's counter has no gap, and the refusals cost a few log
// lines, not one each.
TEST_F(SourceChecks, FloodsCostTheGatewaysRepliesNothing) {
  ASSERT_TRUE(StartGateway());
  const std::string client = "FLOODCLI";
  std::string record = dir_ + "flood.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "flood.out"));
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "4", "--frequency", "1",
                    "--tag", "CNT.SEQ"},
                   &out),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 3; }, std::chrono::seconds(10)))
      << StoreLog();

  natsConnection *nc = Connect(std::getenv("TAVRO_NATS_URL"));
  ASSERT_NE(nc, nullptr);
  ServiceAddress store = MakeAddress(node_, StoreService());
  ServiceAddress stranger = MakeAddress("FLOODNODE", "FLOODER");
  std::vector<char> get = RequestMessage(false, stranger, stranger, store, 99);
  std::vector<char> unknown = get;
  SetWord(&unknown, TAVRO_OFF_MSGTYPE, 7);
  std::vector<char> put = get;
  SetWord(&put, TAVRO_OFF_TRANSTYPE, TAVRO_TT_PUT);
  std::vector<char> bodiless(get.begin(), get.begin() + TAVRO_HDR_SIZE);  // a GET that does not parse
  SetWord(&bodiless, TAVRO_OFF_SIZE, TAVRO_HDR_SIZE);
  SetWord(&bodiless, TAVRO_OFF_TPLSIZE, 0);
  const char junk[] = "junk junk junk";
  std::string subjects[] = {wire::kind_subject(node_, StoreService(), wire::Kind::kRequest),
                            wire::kind_subject(node_, StoreService(), wire::Kind::kReply),
                            wire::kind_subject(node_, StoreService(), wire::Kind::kControl),
                            wire::service_subject(node_, StoreService()) + ".other"};
  std::string reply = "_INBOX.flood";  // answers go nowhere: the burst does not wait
  for (int i = 0; i < 2000; ++i) {
    const std::string &subject = subjects[i % 4];
    natsConnection_PublishRequest(nc, subject.c_str(), reply.c_str(), junk, sizeof junk);
    natsConnection_PublishRequest(nc, subject.c_str(), reply.c_str(), unknown.data(),
                                  static_cast<int>(unknown.size()));
    const std::vector<char> &request = i % 2 ? put : bodiless;
    natsConnection_PublishRequest(nc, subjects[0].c_str(), reply.c_str(), request.data(),
                                  static_cast<int>(request.size()));
  }
  for (int i = 0; i < 5000; ++i)
    natsConnection_PublishRequest(nc, subjects[0].c_str(), reply.c_str(), get.data(),
                                  static_cast<int>(get.size()));
  ASSERT_EQ(natsConnection_FlushTimeout(nc, 10000), NATS_OK);
  natsConnection_Destroy(nc);

  // The replies go on flowing past the burst: 40 more at ten a second.
  size_t before = ReadRecord(record).size();
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= before + 40; },
                      std::chrono::seconds(60)))
      << StoreLog();
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.WaitExit(), 0);
  std::string summary = listener.Output();
  EXPECT_EQ(SummaryValue(summary, "gaps"), 0) << summary;
  EXPECT_EQ(SummaryValue(summary, "out_of_order"), 0) << summary;
  std::string gatewayLog = ReadFile(dir_ + dlgp_ + ".log") + gateway_.Output();
  EXPECT_EQ(gatewayLog.find("reply not sent"), std::string::npos) << gatewayLog;

  std::string log = StoreLog();
  // The store's lines about what it turned away: one sender, one line a
  // period (ten seconds) among them all.
  int turnedAway = 0;
  for (const char *line : {"Unexpected PUT request from node:FLOODNODE",
                           "Rejected GET request from node:FLOODNODE", "Unknown message type: 7"}) {
    EXPECT_LE(Occurrences(log, line), 2) << line << "\n" << log;
    turnedAway += Occurrences(log, line);
  }
  EXPECT_GE(turnedAway, 1) << "the burst reached the store\n" << log;
  // One line per sender a period (ten seconds): the stranger's name, and
  // the subjects of the junk too short to name anyone.
  EXPECT_LE(Occurrences(log, "message from FLOODNODE/FLOODER"), 4) << log;
  EXPECT_LE(Occurrences(log, "message from subject"), 12) << log;
}

}  // namespace
