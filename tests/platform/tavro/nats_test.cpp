// The transport through a real nats-server (TAVRO_NATS_URL; skipped when
// unset). Service names carry the pid: tests run in parallel on one server.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/mutex.h"
#include "platform/tavro/presence_wire.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_test.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"
#include "tests/platform/tavro/echo_service.h"
#include "tests/platform/tavro/frames.h"
#include "tests/platform/tavro/receiver.h"
#include "tests/platform/tavro/stalling_relay.h"
#include "tests/support/ports.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

namespace {

// The helper mode runs once main has started (the library's statics are
// built by then), before any test.
class HelperMode : public ::testing::Environment {
 public:
  // Runs before the first SetUp of a fixture, so a process started as a helper acts on that before
  // it reaches a test.
  void SetUp() override { RunHelperIfAsked(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The pointer exists
// only to make the registration run during static initialization, ahead of main.
[[maybe_unused]] ::testing::Environment *const kHelperMode =
    ::testing::AddGlobalTestEnvironment(new HelperMode);

// The result depends only on the base and the pid: with pid 4711, unique("NOBODY") gives
// NOBODY_4711 on each call, so two calls in one test name the same service.
std::string unique(const std::string &base) { return base + "_" + std::to_string(getpid()); }


class Nats : public ::testing::Test {
 protected:
  ScopedEnv env_;  // put back as it was when the test ends
  void SetUp() override {
    const char *url = std::getenv("TAVRO_NATS_URL");
    if (!url || !*url) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    url_ = url;
    tavro::transport_select(false);  // after loopback cases of this binary
    env_.Set("TAVRO_NODE", "testnode");
  }
  void TearDown() override {
    StatusBlock b;
    TAVRO_SERVER_EXIT(&b);
  }
  void init(const std::string &service) {
    StatusBlock b;
    TAVRO_SERVER_INIT(4, service.c_str(), &self_, &b);
    ASSERT_EQ(code_of(b), -1) << "INIT " << service;
  }
  int32_t send(std::vector<char> &f, int32_t tenths = 50) {
    StatusBlock b;
    TAVRO_SERVER_SEND(tenths, f.data(), &b);
    return code_of(b);
  }
  int32_t ping(const std::string &service) {
    StatusBlock b;
    TAVRO_SERVER_CONNECT_SERVICE("testnode", service.c_str(), &b);
    return code_of(b);
  }
  ::testing::AssertionResult wait_served(const std::string &service) {
    return WaitFor([&] { return ping(service) == -1; }, std::chrono::seconds(5),
                   std::chrono::milliseconds(25))
           << ": " << service << " is not served";
  }
  // A message whose callback throws, then a sound one, which must arrive.
  void dropOneThenDeliver(const std::string &me) {
    natsConnection *nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, url_.c_str()), NATS_OK);
    const char hello[] = {'h', 'e', 'l', 'l', 'o'};
    natsMsg *reply = nullptr;
    std::string subject =
        tavro::wire::kind_subject("testnode", me, tavro::wire::Kind::kControl);
    EXPECT_EQ(natsConnection_Request(&reply, nc, subject.c_str(), hello, sizeof hello, 500),
              NATS_TIMEOUT)
        << "the message is dropped unanswered";
    natsMsg_Destroy(reply);
    natsConnection_Destroy(nc);
    Receiver r;
    auto sound = make_frame("testnode", me, 20, 5);
    EXPECT_EQ(send(sound), -1);
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_EQ(r.got(), (std::vector<uint32_t>{5}));
  }
  std::string url_;
  ServiceAddress self_{};
};

// Message numbers travel out and come back in the echoes, so comparing numbers checks both
// directions at once.
TEST_F(Nats, TwoProcessesExchangeMessagesInOrder) {
  std::string me = unique("PARENT"), peer = unique("ECHO");
  init(me);
  Receiver echoes;
  ChildProcess echo = StartEchoService(peer, url_);
  ASSERT_TRUE(wait_served(peer));
  // Index i % 5 starts at 300 bytes for message 1 and reaches the 1 MiB body at message 3. Over 40
  // messages each slot is used eight times, so small messages follow large ones and would show any
  // overtaking.
  const size_t sizes[] = {0, 300, 16384, 1 << 20, 0};
  for (uint32_t i = 1; i <= 40; ++i) {
    auto f = make_frame("testnode", peer, sizes[i % 5], i, TAVRO_TT_MSG, "testnode", me);
    ASSERT_EQ(send(f), -1) << "message " << i;
  }
  // Must be fatal: the loop below indexes 40 elements.
  ASSERT_TRUE(echoes.wait_for(40));
  std::vector<uint32_t> got = echoes.got();
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(got[i], i + 1);
  // TAVRO_TT_SHUT ends the echo service, and exit code 0 shows that it left by itself.
  auto shut = make_frame("testnode", peer, 0, 99, TAVRO_TT_SHUT, "testnode", me);
  EXPECT_EQ(send(shut), -1);
  EXPECT_EQ(echo.WaitExit(std::chrono::seconds(5)), 0);
}

// There is no init() here, and the frame leaves out the source arguments, so sending must not
// depend on a registered name.
TEST_F(Nats, AProcessSendsWithoutRegistering) {
  std::string peer = unique("ECHO_NOINIT");
  ChildProcess echo = StartEchoService(peer, url_);
  ASSERT_TRUE(wait_served(peer));
  auto shut = make_frame("testnode", peer, 0, 1, TAVRO_TT_SHUT);
  EXPECT_EQ(send(shut), -1);
  EXPECT_EQ(echo.WaitExit(std::chrono::seconds(5)), 0);
}

// The send allows ten seconds, yet the expected code is the missing responder and not a timeout.
// The ping must report the same code.
TEST_F(Nats, UnservedServiceFailsWithNoResponder) {
  auto f = make_frame("testnode", unique("NOBODY"), 10);
  EXPECT_EQ(send(f, 100), TAVRO_E_NO_RESPONDER);
  StatusBlock b;
  TAVRO_SERVER_CONNECT_SERVICE("testnode", unique("NOBODY").c_str(), &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NO_RESPONDER);
}

TEST_F(Nats, SendFailsWhileTheReceiverIsGoneAndWorksWhenItIsBack) {
  std::string me = unique("PARENT"), peer = unique("ECHO_BACK");
  init(me);
  Receiver echoes;
  ChildProcess echo = StartEchoService(peer, url_);
  ASSERT_TRUE(wait_served(peer));
  auto f = make_frame("testnode", peer, 100, 1, TAVRO_TT_MSG, "testnode", me);
  ASSERT_EQ(send(f), -1);
  echo.Kill();
  // The server notices the closed connection a moment after the kill.
  WaitFor([&] { return ping(peer) == TAVRO_E_NO_RESPONDER; }, std::chrono::seconds(5),
          std::chrono::milliseconds(1));
  // The same frame is sent twice, once with nobody there and once after the restart. The final
  // list {1, 2} shows that the failed attempt was not delivered later as a duplicate.
  auto lost = make_frame("testnode", peer, 100, 2, TAVRO_TT_MSG, "testnode", me);
  EXPECT_EQ(send(lost), TAVRO_E_NO_RESPONDER);
  echo = StartEchoService(peer, url_);
  ASSERT_TRUE(wait_served(peer));
  EXPECT_EQ(send(lost), -1) << "the first send after the receiver is back";
  ASSERT_TRUE(echoes.wait_for(2));
  EXPECT_EQ(echoes.got(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(Nats, ANameServedByALiveProcessIsRefused) {
  std::string peer = unique("TAKEN");
  ChildProcess echo = StartEchoService(peer, url_);
  ASSERT_TRUE(wait_served(peer));
  StatusBlock b;
  TAVRO_SERVER_INIT(4, peer.c_str(), &self_, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_NAME_IN_USE);
  echo.Kill();
  // Unlike the test above, nothing waits for the server to notice the closed connection: INIT has
  // to succeed at its first call after the kill.
  TAVRO_SERVER_INIT(4, peer.c_str(), &self_, &b);
  EXPECT_EQ(code_of(b), -1) << "free again once its process has gone";
}

TEST_F(Nats, PingAndVersionOfTheNode) {
  std::string me = unique("PINGED");
  init(me);
  StatusBlock b;
  TAVRO_SERVER_CONNECT_SERVICE("testnode", me.c_str(), &b);
  EXPECT_EQ(code_of(b), -1);
  TAVRO_SERVER_CONNECT_SERVICE("testnode.plant.example", me.c_str(), &b);
  EXPECT_EQ(code_of(b), -1) << "the node is cut at its first dot";
  uint32_t v[4] = {0, 0, 0, 0};
  TAVRO_SERVER_NodeTAVROVersion(&self_, v);
  EXPECT_EQ(v[0], TAVRO_VERSION_MAJOR);
  EXPECT_EQ(v[1], TAVRO_VERSION_MINOR);
  // The array still holds the version from the previous query, so the zeros show that an
  // unreachable node clears all four words.
  ServiceAddress far = MakeAddress(unique("nonode"), "X");
  TAVRO_SERVER_NodeTAVROVersion(&far, v);
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0u);
}

TEST_F(Nats, FullReceiveQueueRefuses) {
  env_.Set("TAVRO_RECEIVE_QUEUE", "2");
  std::string me = unique("FULL");
  init(me);
  std::atomic<int> done{0};
  int32_t codes[3];
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      auto f = make_frame("testnode", me, 8, static_cast<uint32_t>(i + 1));
      codes[i] = send(f, 100);
      ++done;
    });
  }
  WaitFor([&] { return done.load() > 0; }, std::chrono::seconds(5));
  EXPECT_EQ(done.load(), 1) << "the third message is refused while two wait";
  StatusBlock b;
  char *msg = nullptr;
  for (int i = 0; i < 3; ++i) TAVRO_SERVER_RECEIVE(1000, &msg, &b);  // the third acks the second
  for (auto &t : senders) t.join();
  std::vector<int32_t> sorted(codes, codes + 3);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{-1, -1, TAVRO_E_REFUSED}));
}

TEST_F(Nats, MalformedFramesAreRefusedAndNeverHandedOut) {
  std::string me = unique("STRICT");
  init(me);
  // A plain NATS connection puts the bytes on the wire as they are, without going through the
  // library's own send.
  natsConnection *nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url_.c_str()), NATS_OK);
  auto sound = make_frame("testnode", me, 20);
  // Five cases: 5 bytes, a header cut at 291 of its 292 bytes, and three full copies damaged
  // below. The sound frame is 292 + 20 = 312 bytes, so a size field of 313 is one too many.
  std::vector<std::vector<char>> bad = {
      {'h', 'e', 'l', 'l', 'o'},
      std::vector<char>(sound.begin(), sound.begin() + 291),
      sound, sound, sound};
  bad[2][1] = 0x11;                                     // signature
  tavro::wr32(bad[3].data() + TAVRO_OFF_SIZE, 313);     // size beyond the payload
  tavro::wr32(bad[4].data() + TAVRO_OFF_TPLSIZE, 2);    // 24 template bytes in 20
  std::string subject =
      tavro::wire::kind_subject("testnode", me, tavro::wire::Kind::kControl);
  for (size_t i = 0; i < bad.size(); ++i) {
    natsMsg *reply = nullptr;
    ASSERT_EQ(natsConnection_Request(&reply, nc, subject.c_str(), bad[i].data(),
                                     static_cast<int>(bad[i].size()), 2000),
              NATS_OK)
        << i;
    std::string text(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    // rfind with position 0 tests whether the text starts with the refusal marker.
    EXPECT_EQ(text.rfind(tavro::wire::kRefused, 0), 0u) << i << ": " << text;
    natsMsg_Destroy(reply);
  }
  natsConnection_Destroy(nc);
  StatusBlock b;
  char *msg = nullptr;
  // A result of 0 means that no message was waiting, so none of the five reached the queue.
  EXPECT_EQ(TAVRO_SERVER_RECEIVE(100, &msg, &b), 0);
}

// A log sink that throws while the delivery callback logs a malformed
// message: the exception ends in the callback, on the NATS client's
// thread, which drops that message and delivers the next one. With
// dropLineFails the line that reports the drop throws as well.
struct CallbackLog {
  tavro::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  bool dropLineFails = false;
  static void sink(const char *, const char *, int32_t, const char *text, void *ctx) {
    std::string line = text;
    auto *self = static_cast<CallbackLog *>(ctx);
    if (line.find("refused: shorter than a message header") != std::string::npos ||
        (self->dropLineFails && line.find("messaging callback") != std::string::npos))
      throw std::bad_alloc();
    tavro::MutexLock lock(&self->mu);
    self->lines.push_back(line);
  }
  bool has(const std::string &part) {
    tavro::MutexLock lock(&mu);
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Nats, ACallbackThatThrowsDropsItsMessageAndDeliveryGoesOn) {
  std::string me = unique("GUARDED");
  init(me);
  CallbackLog log;
  tavro_set_log_sink(&CallbackLog::sink, &log);
  dropOneThenDeliver(me);
  tavro_set_log_sink(nullptr, nullptr);
  EXPECT_TRUE(log.has("messaging callback (message delivery) dropped: "));
  EXPECT_TRUE(log.has(" dropped so far)"));
}

// The drop is still reported when its own log line fails: a fixed line on
// standard error, with the count.
TEST_F(Nats, ADroppedCallbackWhoseLogLineFailsIsReportedOnStandardError) {
  std::string me = unique("UNLOGGED");
  init(me);
  CallbackLog log;
  log.dropLineFails = true;
  tavro_set_log_sink(&CallbackLog::sink, &log);
  testing::internal::CaptureStderr();
  dropOneThenDeliver(me);
  std::string err = testing::internal::GetCapturedStderr();
  tavro_set_log_sink(nullptr, nullptr);
  EXPECT_NE(err.find("tavro: messaging callback (message delivery) dropped, its log line lost; "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" dropped so far\n"), std::string::npos) << err;
}

// ACK_HELD, while acknowledgements are deferred: the message in hand is
// acknowledged at once, ahead of the one before it, and stays readable
// until the next receive; a later REFUSE_FROM refuses the one before it and
// passes over the one that went ahead.
TEST_F(Nats, AHeldMessageIsAcknowledgedAheadOfThoseBeforeIt) {
  std::string me = unique("AHEAD");
  init(me);
  StatusBlock b;
  TAVRO_SERVER_DEFER_ACK(1, &b);
  ASSERT_EQ(code_of(b), -1);
  natsConnection *nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url_.c_str()), NATS_OK);
  std::string answers[2];
  std::atomic<int> answered[2] = {0, 0};
  std::vector<std::thread> senders;
  auto send_raw = [&](int i) {
    auto f = make_frame("testnode", me, 10, static_cast<uint32_t>(i + 1));
    tavro::wr32(f.data() + TAVRO_OFF_TIMEOUT, 10000);
    natsMsg *reply = nullptr;
    std::string subject = tavro::wire::kind_subject("testnode", me, tavro::wire::kind_of(f.data()));
    if (natsConnection_Request(&reply, nc, subject.c_str(), f.data(), static_cast<int>(f.size()),
                               10000) == NATS_OK)
      answers[i].assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    answered[i] = 1;
  };
  char *msg = nullptr;
  senders.emplace_back(send_raw, 0);
  ASSERT_GT(TAVRO_SERVER_RECEIVE(5000, &msg, &b), 0);
  uint64_t first = TAVRO_SERVER_RECEIVE_NUMBER();
  senders.emplace_back(send_raw, 1);
  ASSERT_GT(TAVRO_SERVER_RECEIVE(5000, &msg, &b), 0);  // the first is deferred
  TAVRO_SERVER_ACK_HELD(&b);
  EXPECT_EQ(code_of(b), -1);
  EXPECT_EQ(transnum_of(msg), 2u) << "the message stays readable";
  EXPECT_TRUE(WaitFor([&] { return answered[1].load() == 1; }));
  EXPECT_EQ(answers[1], std::string(tavro::wire::kAck));
  EXPECT_EQ(answered[0].load(), 0) << "the one before it still waits";
  TAVRO_SERVER_REFUSE_FROM(first, &b);
  for (auto &t : senders) t.join();
  EXPECT_EQ(answers[0].rfind(tavro::wire::kRefused, 0), 0u) << answers[0];
  EXPECT_EQ(TAVRO_SERVER_RECEIVE(0, &msg, &b), 0);
  TAVRO_SERVER_ACK_HELD(&b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG) << "nothing held";
  natsConnection_Destroy(nc);
}

// POST returns at once whatever the receiver does; what goes wrong later
// is written to the log, naming the message and its destination.
TEST_F(Nats, APostDoesNotWaitAndItsFailuresAreLogged) {
  std::string me = unique("POSTER");
  init(me);
  Receiver own;  // acknowledges what it is sent
  natsConnection *nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url_.c_str()), NATS_OK);
  std::string silent = unique("SILENT"), refusing = unique("REFUSING");
  natsSubscription *quiet = nullptr, *refuser = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&quiet, nc,
                                         tavro::wire::listen_subject("testnode", silent).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Subscribe(
                &refuser, nc, tavro::wire::listen_subject("testnode", refusing).c_str(),
                [](natsConnection *c, natsSubscription *, natsMsg *m, void *) {
                  std::string no = std::string(tavro::wire::kRefused) + " not today";
                  natsConnection_PublishString(c, natsMsg_GetReply(m), no.c_str());
                  natsMsg_Destroy(m);
                },
                nullptr),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  CallbackLog log;
  tavro_set_log_sink(&CallbackLog::sink, &log);
  const struct {
    std::string to;
    const char *line;  // nullptr: none
  } cases[] = {
      {me, nullptr},
      {unique("NOBODY"), " not delivered: no service answers at the destination"},
      {refusing, " refused: TAVRO-REFUSED not today"},
      {silent, " was not acknowledged in time"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    auto f = make_frame("testnode", c.to, 10, 9);
    StatusBlock b;
    TAVRO_SERVER_POST(1, f.data(), &b);
    EXPECT_EQ(code_of(b), -1) << "the post leaves at once";
    if (c.line == nullptr) continue;
    std::string line = "message (type 3, transaction type " + std::to_string(TAVRO_TT_MSG) +
                       ", number 9) to testnode/" + c.to + c.line;
    // The time-out of an unanswered post is seen at the next post.
    EXPECT_TRUE(WaitFor([&] {
      auto next = make_frame("testnode", me, 10, 10);
      TAVRO_SERVER_POST(1, next.data(), &b);
      return log.has(line);
    })) << line;
  }
  EXPECT_TRUE(own.wait_for(1));
  EXPECT_FALSE(log.has("testnode/" + me + " ")) << "what is acknowledged is not written";
  tavro_set_log_sink(nullptr, nullptr);
  natsSubscription_Destroy(quiet);
  natsSubscription_Destroy(refuser);
  natsConnection_Destroy(nc);
}

// A server that stops answering while the connection stays open (a relay
// that stalls, as a partitioned link does) is noticed by the pings: the
// connection is dropped, made again once the link is back, and used.
TEST_F(Nats, AStalledConnectionIsDroppedByThePingsAndMadeAgain) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ChildProcess server;
  ASSERT_TRUE(server.Start("nats-server", {"-a", "127.0.0.1", "-p", std::to_string(port)}));
  ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, std::chrono::seconds(5)));
  StallingRelay relay(port);
  ASSERT_GT(relay.port(), 0);
  std::string url = "nats://127.0.0.1:" + std::to_string(relay.port());
  setenv("TAVRO_NATS_URL", url.c_str(), 1);
  setenv("TAVRO_NATS_PING_INTERVAL_MS", "100", 1);
  setenv("TAVRO_NATS_PING_MAX", "2", 1);
  setenv("TAVRO_RECONNECT_WAIT_MS", "50", 1);
  tavro::reload_settings();
  CallbackLog log;
  tavro_set_log_sink(&CallbackLog::sink, &log);
  std::string me = unique("PINGED_LINK");
  init(me);
  {
    Receiver r;
    auto f = make_frame("testnode", me, 32, 1);
    ASSERT_EQ(send(f), -1);
    relay.stall(true);
    EXPECT_TRUE(WaitFor([&] { return log.has("messaging server connection lost (receive)"); }))
        << "the pings find the stalled connection";
    relay.stall(false);
    EXPECT_TRUE(WaitFor([&] { return log.has("messaging server connection restored (receive)"); }));
    auto g = make_frame("testnode", me, 32, 2);
    int32_t code = 0;
    WaitFor([&] { return (code = send(g, 5)) == -1; }, std::chrono::seconds(15),
            std::chrono::milliseconds(50));
    EXPECT_EQ(code, -1) << "the new connection carries the traffic";
    EXPECT_TRUE(r.wait_for(2));
  }
  StatusBlock b;
  TAVRO_SERVER_EXIT(&b);
  tavro_set_log_sink(nullptr, nullptr);
  setenv("TAVRO_NATS_URL", url_.c_str(), 1);
  for (const char *v : {"TAVRO_NATS_PING_INTERVAL_MS", "TAVRO_NATS_PING_MAX", "TAVRO_RECONNECT_WAIT_MS"})
    unsetenv(v);
  tavro::reload_settings();
}

// What a presence listener heard: the services, in order.
struct HeardPresence {
  tavro::Mutex mu;
  std::vector<std::string> who GUARDED_BY(mu);
  static void handler(const ServiceAddress *a, void *self) {
    auto *h = static_cast<HeardPresence *>(self);
    tavro::MutexLock lock(&h->mu);
    h->who.push_back(std::string(a->node) + "/" + a->service);
  }
  size_t count(const std::string &name) {
    tavro::MutexLock lock(&mu);
    size_t n = 0;
    for (const std::string &w : who) n += w == name;
    return n;
  }
  std::vector<std::string> all() {
    tavro::MutexLock lock(&mu);
    return who;
  }
};

// A service announces itself as it registers and again after its
// connection was dropped and made again; a listener hears only sound
// announcements.
TEST_F(Nats, APresenceIsAnnouncedAtRegistrationAndAfterAReconnect) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ChildProcess server;
  ASSERT_TRUE(server.Start("nats-server", {"-a", "127.0.0.1", "-p", std::to_string(port)}));
  ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, std::chrono::seconds(5)));
  natsConnection *watcher = nullptr;
  natsSubscription *sub = nullptr;
  std::string direct = "nats://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(natsConnection_ConnectTo(&watcher, direct.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, watcher, "tavro-presence.>"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(watcher), NATS_OK);

  StallingRelay relay(port);
  ASSERT_GT(relay.port(), 0);
  std::string url = "nats://127.0.0.1:" + std::to_string(relay.port());
  setenv("TAVRO_NATS_URL", url.c_str(), 1);
  setenv("TAVRO_NATS_PING_INTERVAL_MS", "100", 1);
  setenv("TAVRO_NATS_PING_MAX", "2", 1);
  setenv("TAVRO_RECONNECT_WAIT_MS", "50", 1);
  tavro::reload_settings();
  CallbackLog log;
  tavro_set_log_sink(&CallbackLog::sink, &log);
  std::string me = unique("PRESENT");
  const std::string subject = tavro::wire::presence_subject("testnode", me);
  init(me);
  natsMsg *m = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&m, sub, 5000), NATS_OK) << "announced at registration";
  EXPECT_EQ(std::string(natsMsg_GetSubject(m)), subject);
  EXPECT_EQ(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), tavro::wire::kPresence);
  natsMsg_Destroy(m);

  HeardPresence heard;
  StatusBlock b;
  TAVRO_PRESENCE_LISTEN(&HeardPresence::handler, &heard, &b);
  ASSERT_EQ(code_of(b), -1);
  // Malformed ones and another's, then the service's own after a reconnect.
  for (const char *junk : {"", "TAVRO-PRESENCE 2", "TAVRO-PRESENCE 1 "})
    natsConnection_PublishString(watcher, subject.c_str(), junk);
  natsConnection_PublishString(watcher, "tavro-presence.hm%2Ei1.CLI", "TAVRO-PRESENCE 1");
  natsConnection_PublishString(watcher, "tavro-presence.othernode.OTHER", "TAVRO-PRESENCE 1");
  ASSERT_TRUE(WaitFor([&] { return heard.count("othernode/OTHER") == 1; }));
  relay.stall(true);
  EXPECT_TRUE(WaitFor([&] { return log.has("messaging server connection lost (receive)"); }));
  relay.stall(false);
  EXPECT_TRUE(WaitFor([&] { return log.has("messaging server connection restored (receive)"); }));
  ASSERT_EQ(natsSubscription_NextMsg(&m, sub, 15000), NATS_OK) << "announced after the reconnect";
  EXPECT_EQ(std::string(natsMsg_GetSubject(m)), subject);
  natsMsg_Destroy(m);
  EXPECT_TRUE(WaitFor([&] { return heard.count("testnode/" + me) == 1; }))
      << "the listener, reconnected too, hears it";
  std::vector<std::string> all = heard.all();
  EXPECT_EQ(all, (std::vector<std::string>{"othernode/OTHER", "testnode/" + me}));

  TAVRO_SERVER_EXIT(&b);
  tavro_set_log_sink(nullptr, nullptr);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(watcher);
  setenv("TAVRO_NATS_URL", url_.c_str(), 1);
  for (const char *v : {"TAVRO_NATS_PING_INTERVAL_MS", "TAVRO_NATS_PING_MAX", "TAVRO_RECONNECT_WAIT_MS"})
    unsetenv(v);
  tavro::reload_settings();
}

TEST_F(Nats, AMessageWhoseSenderGaveUpIsNotHandedOutLater) {
  std::string me = unique("BUSY");
  init(me);
  auto f = make_frame("testnode", me, 8, 1);
  EXPECT_EQ(send(f, 1), TAVRO_E_TIMEOUT) << "nobody receives yet";
  // The receiving side's deadline for the message runs from its arrival, a
  // moment after the send: the wait past it is what is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto fresh = make_frame("testnode", me, 8, 2);
  // The send waits for an acknowledgement that only this thread's RECEIVE calls can give, hence
  // the second thread.
  std::thread sender([&] { EXPECT_EQ(send(fresh, 50), -1); });
  StatusBlock b;
  char *msg = nullptr;
  int32_t len = 0;
  for (int i = 0; i < 100 && len <= 0; ++i) len = TAVRO_SERVER_RECEIVE(50, &msg, &b);
  ASSERT_GT(len, 0);
  EXPECT_EQ(transnum_of(msg), 2u) << "the abandoned message was dropped";
  // Without this call before the join, the sender would wait out its five seconds and fail.
  TAVRO_SERVER_RECEIVE(0, &msg, &b);  // acknowledges the fresh one
  sender.join();
}

TEST_F(Nats, LargestMessageGoesAndTooLargeIsReported) {
  std::string me = unique("LARGE");
  init(me);
  Receiver r;
  // Bodies of 20 MiB (20971520 bytes) must pass and 25 MiB (26214400 bytes) must not, so the limit
  // lies between them. The long timeout leaves room for the transfer.
  auto big = make_frame("testnode", me, 20u << 20, 7);
  EXPECT_EQ(send(big, 300), -1);
  ASSERT_TRUE(r.wait_for(1));
  auto huge = make_frame("testnode", me, 25u << 20, 8);
  EXPECT_EQ(send(huge, 300), TAVRO_E_TOO_LARGE);
}

TEST_F(Nats, ManyThreadsSendOverTheSharedConnections) {
  std::string me = unique("MANY");
  init(me);
  Receiver r;
  constexpr int kThreads = 32, kEach = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The number encodes the sender and its position: thread 3, message 7 gives 307, split
        // again below by / 100 and % 100. This holds as long as kEach stays at 100 or less.
        auto f = make_frame("testnode", me, 64, static_cast<uint32_t>(t * 100 + i));
        if (send(f) != -1) ++failed;
      }
    });
  for (auto &s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(r.wait_for(kThreads * kEach));
  // Starting at -1 lets position 0 pass the strict comparison, which also fails on a duplicate.
  // Messages of different threads may interleave freely.
  std::vector<int> last(kThreads, -1);
  for (uint32_t n : r.got()) {
    EXPECT_GT(static_cast<int>(n % 100), last[n / 100]) << "one sender's order holds";
    last[n / 100] = static_cast<int>(n % 100);
  }
}

// nats_url as a list of servers (two servers of their own, not joined):
// the list is tried in its order, a server of it that is down is passed
// over, and when the one in use dies the process moves to the next. A
// send to itself succeeds only when the registration and the sending
// connections are on one server.
TEST_F(Nats, AListOfServersIsTriedInItsOrder) {
  ChildProcess servers[2];
  std::string url[2];
  for (int i = 0; i < 2; ++i) {
    int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(servers[i].Start("nats-server", {"-a", "127.0.0.1", "-p", std::to_string(port)}));
    ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, std::chrono::seconds(5)));
    url[i] = "nats://127.0.0.1:" + std::to_string(port);
  }
  int none = FreeLoopbackPort();
  ASSERT_GT(none, 0);
  std::string down = "nats://127.0.0.1:" + std::to_string(none);
  setenv("TAVRO_RECONNECT_WAIT_MS", "50", 1);
  const struct {
    const char *what;
    std::string list;
  } cases[] = {
      {"the first server down", down + "," + url[0]},
      {"every server up, blanks around the names", " " + url[0] + " , " + url[1] + ","},
  };
  std::string me = unique("LISTED");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    setenv("TAVRO_NATS_URL", c.list.c_str(), 1);
    init(me);
    Receiver r;
    auto f = make_frame("testnode", me, 32, 1);
    EXPECT_EQ(send(f), -1);
    EXPECT_TRUE(r.wait_for(1));
    r.stop();
    StatusBlock b;
    TAVRO_SERVER_EXIT(&b);
  }
  // The server in use dies: the registration and the sends go on at the
  // next one of the list.
  setenv("TAVRO_NATS_URL", (url[0] + "," + url[1]).c_str(), 1);
  init(me);
  {
    Receiver r;
    auto f = make_frame("testnode", me, 32, 1);
    ASSERT_EQ(send(f), -1);
    servers[0].Kill();
    auto g = make_frame("testnode", me, 32, 2);
    int32_t code = 0;
    WaitFor([&] { return (code = send(g, 5)) == -1; }, std::chrono::seconds(30),
            std::chrono::milliseconds(50));
    EXPECT_EQ(code, -1) << "sends work again at the second server";
    EXPECT_TRUE(r.wait_for(2));
  }
  StatusBlock b;
  TAVRO_SERVER_EXIT(&b);
  setenv("TAVRO_NATS_URL", url_.c_str(), 1);
  unsetenv("TAVRO_RECONNECT_WAIT_MS");
}

TEST_F(Nats, SendsWorkAgainAfterTheServerRestarts) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(port)};
  ChildProcess server;
  ASSERT_TRUE(server.Start("nats-server", args));
  ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, std::chrono::seconds(5)));
  std::string url = "nats://127.0.0.1:" + std::to_string(port);
  env_.Set("TAVRO_NATS_URL", url);
  env_.Set("TAVRO_RECONNECT_WAIT_MS", "50");
  std::string me = unique("RESTART");
  init(me);
  {
    Receiver r;
    auto f = make_frame("testnode", me, 32, 1);
    ASSERT_EQ(send(f), -1);
    server.Kill();
    EXPECT_GT(send(f, 5), 0) << "no server: the send fails";
    ASSERT_TRUE(server.Start("nats-server", args));
    ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, std::chrono::seconds(5)));
    int32_t code = 0;
    WaitFor([&] { return (code = send(f, 5)) == -1; }, std::chrono::seconds(30),
            std::chrono::milliseconds(50));
    EXPECT_EQ(code, -1) << "sends work again after reconnection";
  }
  StatusBlock b;
  TAVRO_SERVER_EXIT(&b);
}

}  // namespace
