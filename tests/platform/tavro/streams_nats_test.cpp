// Streams through a real nats-server (TAVRO_NATS_URL; skipped when unset).
// A relay between sender and receiver drops, duplicates and holds back
// stream messages to show what the receiving library hands out; a raw
// NATS responder stands for a receiver whose library has no streams.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"
#include "tests/platform/tavro/frames.h"
#include "tests/platform/tavro/receiver.h"
#include "tests/platform/tavro/stream_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

namespace {

std::string unique(const std::string &base) { return base + "_" + std::to_string(getpid()); }


natsConnection *raw_connect(const std::string &url) {
  natsConnection *nc = nullptr;
  natsOptions *o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetSendAsap(o, true);
  natsStatus s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  return s == NATS_OK ? nc : nullptr;
}

const char *header_of(natsMsg *m, const char *key) {
  const char *v = nullptr;
  return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : nullptr;
}

// What the relay does to each stream message, chosen at random with a
// fixed seed; everything else (pings) passes unchanged.
struct Faults {
  const char *name;
  double drop, duplicate, hold;  // hold: sent after the next one
};

// Forwards the subject of one service to another's, keeping the reply
// subject and the stream headers, with the faults given.
class Relay {
 public:
  Relay(const std::string &url, const std::string &from, const std::string &to, Faults f)
      : to_(tavro::wire::service_subject("testnode", to)), faults_(f), rng_(12345) {
    nc_ = raw_connect(url);
    if (nc_ &&
        natsConnection_Subscribe(&sub_, nc_, tavro::wire::listen_subject("testnode", from).c_str(),
                                 on_message, this) ==
            NATS_OK)
      ok_ = natsConnection_Flush(nc_) == NATS_OK;
  }
  ~Relay() {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
    if (held_) natsMsg_Destroy(held_);
  }
  bool ok() const { return ok_; }
  int faults() const { return faults_seen_; }

 private:
  static void on_message(natsConnection *, natsSubscription *, natsMsg *m, void *self) {
    static_cast<Relay *>(self)->relay(m);
  }
  void forward(natsMsg *m) {
    natsMsg *out = nullptr;
    // The same kind's subject of the other service.
    std::string_view subject = natsMsg_GetSubject(m);
    std::string to = to_ + std::string(subject.substr(subject.rfind('.')));
    natsMsg_Create(&out, to.c_str(), natsMsg_GetReply(m), natsMsg_GetData(m),
                   natsMsg_GetDataLength(m));
    for (const char *key : {"Tavro-Stream", "Tavro-Seq", "Tavro-Acked"})
      if (const char *v = header_of(m, key)) natsMsgHeader_Set(out, key, v);
    natsConnection_PublishMsg(nc_, out);
    natsMsg_Destroy(out);
  }
  // Runs on the subscription's one thread.
  void relay(natsMsg *m) {
    if (!header_of(m, "Tavro-Seq")) {
      forward(m);
      natsMsg_Destroy(m);
      return;
    }
    std::uniform_real_distribution<double> p(0, 1);
    double r = p(rng_);
    if (r < faults_.drop) {
      ++faults_seen_;
      natsMsg_Destroy(m);
      return;
    }
    r -= faults_.drop;
    if (r < faults_.duplicate) {
      ++faults_seen_;
      forward(m);
    } else if (r - faults_.duplicate < faults_.hold && !held_) {
      ++faults_seen_;
      held_ = m;
      return;
    }
    forward(m);
    natsMsg_Destroy(m);
    if (held_) {
      forward(held_);
      natsMsg_Destroy(held_);
      held_ = nullptr;
    }
  }
  std::string to_;
  Faults faults_;
  std::mt19937 rng_;
  natsConnection *nc_ = nullptr;
  natsSubscription *sub_ = nullptr;
  natsMsg *held_ = nullptr;
  bool ok_ = false;
  int faults_seen_ = 0;
};

class NatsStreams : public ::testing::Test {
 protected:
  ScopedEnv env_;  // put back as it was when the test ends
  void SetUp() override {
    const char *url = std::getenv("TAVRO_NATS_URL");
    if (!url || !*url) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    url_ = url;
    tavro::transport_select(false);
    env_.Set("TAVRO_NODE", "testnode");
  }
  void TearDown() override {
    StatusBlock b;
    if (stream_) TAVRO_STREAM_CLOSE(stream_, &b);
    TAVRO_SERVER_EXIT(&b);
  }
  void init(const std::string &service) {
    StatusBlock b;
    TAVRO_SERVER_INIT(4, service.c_str(), &self_, &b);
    ASSERT_EQ(code_of(b), -1) << "INIT " << service;
  }
  void open(const std::string &service, int32_t window, int32_t tenths = 50) {
    StatusBlock b;
    ServiceAddress dest = MakeAddress("testnode", service);
    TAVRO_STREAM_OPEN(&dest, window, tenths, &stream_, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  std::vector<std::vector<char>> frames(const std::string &service, uint32_t first, uint32_t n,
                                        size_t body = 40) {
    std::vector<std::vector<char>> out;
    for (uint32_t i = first; i < first + n; ++i) out.push_back(make_frame("testnode", service, body, i));
    return out;
  }
  static std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t i = first; i <= last; ++i) v.push_back(i);
    return v;
  }
  std::string url_;
  ServiceAddress self_{};
  TavroStream *stream_ = nullptr;
};

// Whatever the network does to stream messages, the application is handed
// each message once, in sequence, and the sender learns all were taken.
TEST_F(NatsStreams, OrderKeptAndNothingRepeatedWhateverTheRelayDoes) {
  const Faults cases[] = {
      {"clean", 0, 0, 0},
      {"drops", 0.05, 0, 0},
      {"duplicates", 0, 0.1, 0},
      {"reorders", 0, 0, 0.1},
      {"all at once", 0.03, 0.05, 0.05},
  };
  std::string me = unique("STREAM_RCV"), relay_name = unique("RELAY");
  init(me);
  for (const Faults &f : cases) {
    SCOPED_TRACE(f.name);
    Relay relay(url_, relay_name, me, f);
    ASSERT_TRUE(relay.ok());
    Receiver receiver;
    open(relay_name, 64, 10);
    auto msgs = frames(me, 1, 1500);
    StreamRun run;
    ASSERT_TRUE(SendAll(stream_, msgs, &run)) << run.failures.size() << " go-backs";
    receiver.stop();
    EXPECT_EQ(receiver.got(), range(1, 1500));
    if (f.drop > 0 || f.hold > 0) {
      EXPECT_GT(relay.faults(), 0);
      EXPECT_FALSE(run.failures.empty()) << "a lost message makes the sender go back";
    }
    StatusBlock b;
    TAVRO_STREAM_CLOSE(stream_, &b);
    stream_ = nullptr;
  }
}

// A stranger who sees a stream's messages (an open server) copies its id
// and its reply subject. Acknowledging sequences the sender never sent is
// refused by the sender; a message with the stream's id on another kind's
// subject or asking for its acknowledgements elsewhere opens a stream of
// its own. The true stream is handed out whole, in order, and
// acknowledged to the end.
TEST_F(NatsStreams, AStrangerWhoSeesAStreamCannotSteerIt) {
  std::string me = unique("STREAM_SPY");
  init(me);
  natsConnection *spy = raw_connect(url_);
  ASSERT_NE(spy, nullptr);
  natsSubscription *seen = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&seen, spy,
                                         tavro::wire::listen_subject("testnode", me).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(spy), NATS_OK);
  open(me, 64, 20);
  auto msgs = frames(me, 1, 5);
  StatusBlock b;
  uint64_t seq = 0, acked = 0, failed = 0;
  TAVRO_STREAM_SEND(stream_, msgs[0].data(), &seq, &b);
  ASSERT_EQ(code_of(b), -1);
  natsMsg *first = nullptr;
  for (int i = 0; i < 5 && (!first || !header_of(first, "Tavro-Stream")); ++i) {
    natsMsg_Destroy(first);  // the probe before it
    first = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&first, seen, 2000), NATS_OK);
  }
  ASSERT_NE(header_of(first, "Tavro-Stream"), nullptr);
  std::string id = header_of(first, "Tavro-Stream"), reply = natsMsg_GetReply(first);
  std::string subject = natsMsg_GetSubject(first);

  // Acknowledgements of what was never sent, on the stream's own inbox.
  for (const char *forged : {"TAVRO-SACK 40", "TAVRO-SACK 9223372036854775807"})
    natsConnection_Publish(spy, reply.c_str(), forged, static_cast<int>(std::strlen(forged)));
  ASSERT_EQ(natsConnection_Flush(spy), NATS_OK);
  TAVRO_STREAM_POLL(stream_, 300, &acked, &failed, nullptr, &b);
  EXPECT_EQ(acked, 0u) << "only 1 was sent, and it is not taken yet";

  // Stream messages with the copied id and a jump of Tavro-Acked.
  std::vector<char> forged = make_frame("testnode", me, 40, 999);
  std::vector<char> reply_kind = forged;
  tavro::wr32(reply_kind.data() + TAVRO_OFF_MSGTYPE, TAVRO_MT_REPLY);
  std::string base = subject.substr(0, subject.rfind('.'));
  struct Forgery {
    std::string subject, reply;
    const std::vector<char> *bytes;
  } forgeries[] = {
      {base + ".rep", "_INBOX.stranger.0", &reply_kind},  // another kind
      {subject, "_INBOX.stranger.0", &forged},            // acknowledgements elsewhere
  };
  for (const Forgery &f : forgeries) {
    natsMsg *m = nullptr;
    ASSERT_EQ(natsMsg_Create(&m, f.subject.c_str(), f.reply.c_str(), f.bytes->data(),
                             static_cast<int>(f.bytes->size())),
              NATS_OK);
    natsMsgHeader_Set(m, "Tavro-Stream", id.c_str());
    natsMsgHeader_Set(m, "Tavro-Seq", "41");
    natsMsgHeader_Set(m, "Tavro-Acked", "40");
    natsConnection_PublishMsg(spy, m);
    natsMsg_Destroy(m);
  }
  ASSERT_EQ(natsConnection_Flush(spy), NATS_OK);
  natsMsg_Destroy(first);

  Receiver receiver;
  for (size_t i = 1; i < msgs.size(); ++i) {
    TAVRO_STREAM_SEND(stream_, msgs[i].data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 50, &acked, &failed, nullptr, &b);
    return acked == 5 || failed != 0;
  }));
  EXPECT_EQ(acked, 5u);
  EXPECT_EQ(failed, 0u);
  ASSERT_TRUE(receiver.wait_for(7));
  receiver.stop();
  std::vector<uint32_t> got = receiver.got(), real;
  for (uint32_t n : got)
    if (n != 999) real.push_back(n);
  EXPECT_EQ(real, range(1, 5)) << "the true stream, whole and in order";
  EXPECT_EQ(got.size(), 7u) << "the two forgeries of streams of their own are handed out as such";
  natsSubscription_Destroy(seen);
  natsConnection_Destroy(spy);
}

// With a site key, a stranger who sees every message and copies a stream
// whole (its id, its sender's inbox as reply subject, its bytes with a
// jump of Tavro-Acked) moves nothing, and acknowledgements of sequences
// that were sent but not taken, on the stream's own inbox, do not count:
// neither carries the key's MAC.
TEST_F(NatsStreams, WithASiteKeyAStrangerWhoSeesEverythingCannotSteerAStream) {
  std::string keyFile = "/tmp/site_key_test_" + std::to_string(getpid());
  { std::ofstream(keyFile) << "0123456789abcdef0123456789abcdef\n"; }
  setenv("TAVRO_SITE_KEY_FILE", keyFile.c_str(), 1);
  std::string me = unique("STREAM_KEYED");
  init(me);
  natsConnection *spy = raw_connect(url_);
  ASSERT_NE(spy, nullptr);
  natsSubscription *seen = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&seen, spy,
                                         tavro::wire::listen_subject("testnode", me).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(spy), NATS_OK);
  open(me, 64, 20);
  auto msgs = frames(me, 1, 8);
  StatusBlock b;
  uint64_t seq = 0, acked = 0, failed = 0;
  for (size_t i = 0; i < 4; ++i) {
    TAVRO_STREAM_SEND(stream_, msgs[i].data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  natsMsg *first = nullptr;
  for (int i = 0; i < 5 && (!first || !header_of(first, "Tavro-Stream")); ++i) {
    natsMsg_Destroy(first);
    first = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&first, seen, 2000), NATS_OK);
  }
  ASSERT_NE(header_of(first, "Tavro-Mac"), nullptr) << "a keyed stream signs its messages";
  std::string id = header_of(first, "Tavro-Stream"), reply = natsMsg_GetReply(first);
  std::string subject = natsMsg_GetSubject(first);

  // Sent, not yet taken: a forged acknowledgement of them, plain or with a
  // MAC made without the key.
  for (const char *forged :
       {"TAVRO-SACK 4", "TAVRO-SACK 4 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})
    natsConnection_Publish(spy, reply.c_str(), forged, static_cast<int>(std::strlen(forged)));
  // A whole copy of the stream with a jump, and one that keeps the MAC it
  // saw but changes the bytes.
  std::vector<char> forged = make_frame("testnode", me, 40, 999);
  for (const char *mac : {static_cast<const char *>(nullptr), header_of(first, "Tavro-Mac")}) {
    natsMsg *m = nullptr;
    ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), reply.c_str(), forged.data(),
                             static_cast<int>(forged.size())),
              NATS_OK);
    natsMsgHeader_Set(m, "Tavro-Stream", id.c_str());
    natsMsgHeader_Set(m, "Tavro-Seq", mac ? header_of(first, "Tavro-Seq") : "41");
    natsMsgHeader_Set(m, "Tavro-Acked", mac ? header_of(first, "Tavro-Acked") : "3");
    if (mac) natsMsgHeader_Set(m, "Tavro-Mac", mac);
    natsConnection_PublishMsg(spy, m);
    natsMsg_Destroy(m);
  }
  ASSERT_EQ(natsConnection_Flush(spy), NATS_OK);
  natsMsg_Destroy(first);
  TAVRO_STREAM_POLL(stream_, 300, &acked, &failed, nullptr, &b);
  EXPECT_EQ(acked, 0u) << "nothing was taken yet";

  Receiver receiver;
  for (size_t i = 4; i < msgs.size(); ++i) {
    TAVRO_STREAM_SEND(stream_, msgs[i].data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 50, &acked, &failed, nullptr, &b);
    return acked == 8 || failed != 0;
  }));
  EXPECT_EQ(acked, 8u);
  EXPECT_EQ(failed, 0u);
  ASSERT_TRUE(receiver.wait_for(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  receiver.stop();
  EXPECT_EQ(receiver.got(), range(1, 8)) << "the true stream alone, whole and in order";
  natsSubscription_Destroy(seen);
  natsConnection_Destroy(spy);
  unsetenv("TAVRO_SITE_KEY_FILE");
  std::remove(keyFile.c_str());
}

// With a site key a message sent one at a time counts as taken only on the
// receiver's signed acknowledgement: a stranger that answers "TAVRO-ACK"
// first makes the send fail (its sender sends it again), never succeed.
TEST_F(NatsStreams, WithASiteKeyOnlyTheReceiverAcknowledgesAMessageSentOneAtATime) {
  std::string keyFile = "/tmp/site_key_plain_" + std::to_string(getpid());
  { std::ofstream(keyFile) << "fedcba9876543210fedcba9876543210\n"; }
  setenv("TAVRO_SITE_KEY_FILE", keyFile.c_str(), 1);
  std::string fake = unique("PLAIN_FAKE"), me = unique("PLAIN_KEYED");
  natsConnection *stranger = raw_connect(url_);
  ASSERT_NE(stranger, nullptr);
  natsSubscription *sub = nullptr;
  auto answer = [](natsConnection *nc, natsSubscription *, natsMsg *m, void *) {
    if (const char *r = natsMsg_GetReply(m)) natsConnection_PublishString(nc, r, "TAVRO-ACK");
    natsMsg_Destroy(m);
  };
  ASSERT_EQ(natsConnection_Subscribe(&sub, stranger,
                                     tavro::wire::listen_subject("testnode", fake).c_str(), answer,
                                     nullptr),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(stranger), NATS_OK);
  init(me);
  StatusBlock b;
  std::vector<char> toFake = make_frame("testnode", fake, 20, 1);
  TAVRO_SERVER_SEND(10, toFake.data(), &b);
  EXPECT_EQ(code_of(b), TAVRO_E_TRANSPORT) << "an unsigned acknowledgement is not taken";
  Receiver receiver;
  std::vector<char> toMe = make_frame("testnode", me, 20, 2);
  TAVRO_SERVER_SEND(50, toMe.data(), &b);
  EXPECT_EQ(code_of(b), -1) << "the receiver's own is";
  ASSERT_TRUE(receiver.wait_for(1));
  receiver.stop();
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(stranger);
  unsetenv("TAVRO_SITE_KEY_FILE");
  std::remove(keyFile.c_str());
}

TEST_F(NatsStreams, AWindowOfOneIsOneAcknowledgedMessageAtATime) {
  std::string me = unique("STREAM_ONE");
  init(me);
  open(me, 1);
  auto msgs = frames(me, 1, 2, 300);
  StatusBlock b;
  uint64_t seq = 0, acked = 9, failed = 9;
  TAVRO_STREAM_SEND(stream_, msgs[0].data(), &seq, &b);
  ASSERT_EQ(code_of(b), -1);
  EXPECT_EQ(seq, 1u);
  TAVRO_STREAM_SEND(stream_, msgs[1].data(), &seq, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_WINDOW_FULL);
  char *msg = nullptr;
  ASSERT_EQ(TAVRO_SERVER_RECEIVE(2000, &msg, &b), static_cast<int32_t>(msgs[0].size()));
  EXPECT_EQ(std::memcmp(msg, msgs[0].data(), msgs[0].size()), 0) << "the bytes arrive unchanged";
  TAVRO_STREAM_POLL(stream_, 100, &acked, &failed, nullptr, &b);
  EXPECT_EQ(acked, 0u) << "not acknowledged while the application holds it";
  EXPECT_EQ(TAVRO_SERVER_RECEIVE(0, &msg, &b), 0);
  TAVRO_STREAM_POLL(stream_, 2000, &acked, &failed, nullptr, &b);
  EXPECT_EQ(acked, 1u) << "acknowledged at the next receive";
  EXPECT_EQ(failed, 0u);
  TAVRO_STREAM_SEND(stream_, msgs[1].data(), &seq, &b);
  EXPECT_EQ(code_of(b), -1);
  EXPECT_EQ(seq, 2u);
}

TEST_F(NatsStreams, AFullReceiveQueueRefusesAndTheSenderGoesBack) {
  env_.Set("TAVRO_RECEIVE_QUEUE", "4");
  env_.Set("TAVRO_RECEIVE_QUEUE_REPLIES", "0");  // these are control: all four for them
  std::string me = unique("STREAM_FULL");
  init(me);
  open(me, 16);
  auto msgs = frames(me, 1, 10);
  StatusBlock b;
  for (auto &m : msgs) {
    uint64_t seq = 0;
    TAVRO_STREAM_SEND(stream_, m.data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  uint64_t acked = 9, failed = 0;
  int32_t code = 0;
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 20, &acked, &failed, &code, &b);
    return failed != 0;
  }));
  EXPECT_EQ(failed, 5u) << "four were queued";
  EXPECT_EQ(code, TAVRO_E_RECEIVER_FULL);
  EXPECT_EQ(acked, 0u);
  Receiver receiver;
  TAVRO_STREAM_RESET(stream_, failed, &b);
  StreamRun run;
  EXPECT_TRUE(SendAll(stream_, msgs, &run, failed));
  receiver.stop();
  EXPECT_EQ(receiver.got(), range(1, 10));
}

// A restarted sender opens a new stream, which starts at sequence 1; a
// restarted receiver takes an old stream up where its sender says the
// previous one acknowledged, and what it refused on the way out comes again.
TEST_F(NatsStreams, RestartsOfEitherSideLoseAndReorderNothing) {
  std::string me = unique("STREAM_RST");
  init(me);
  StreamRun run;
  {
    Receiver receiver;
    open(me, 8);
    auto first = frames(me, 1, 5);
    ASSERT_TRUE(SendAll(stream_, first, &run));
    StatusBlock b;
    TAVRO_STREAM_CLOSE(stream_, &b);
    stream_ = nullptr;
    open(me, 8);  // the sender restarted: a new stream
    auto second = frames(me, 6, 5);
    ASSERT_TRUE(SendAll(stream_, second, &run));
    receiver.stop();
    EXPECT_EQ(receiver.got(), range(1, 10));
  }
  // The receiver takes two of the next five (sequences 6 to 10 of the
  // second stream) and stops.
  auto more = frames(me, 11, 5);
  StatusBlock b;
  for (auto &m : more) {
    uint64_t seq = 0;
    TAVRO_STREAM_SEND(stream_, m.data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  ASSERT_TRUE(WaitFor([&] { return tavro::transport_queue().size() == 5; }));
  char *msg = nullptr;
  std::vector<uint32_t> got;
  for (int i = 0; i < 2; ++i) {
    ASSERT_GT(TAVRO_SERVER_RECEIVE(1000, &msg, &b), 0);
    got.push_back(transnum_of(msg));
  }
  TAVRO_SERVER_EXIT(&b);  // the second is acknowledged, the rest refused
  init(me);
  uint64_t acked = 0, failed = 0;
  int32_t code = 0;
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 20, &acked, &failed, &code, &b);
    return failed != 0 && acked == 7;
  })) << "acked " << acked << " failed " << failed;
  EXPECT_EQ(failed, 8u);
  EXPECT_EQ(code, TAVRO_E_REFUSED);
  TAVRO_STREAM_RESET(stream_, failed, &b);
  Receiver receiver;
  for (uint64_t s = 8; s <= 10; ++s) {
    uint64_t seq = 0;
    TAVRO_STREAM_SEND(stream_, more[s - 6].data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
  }
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_STREAM_POLL(stream_, 20, &acked, &failed, &code, &b);
    return acked == 10 || failed != 0;
  }));
  EXPECT_EQ(failed, 0u);
  receiver.stop();
  for (uint32_t t : receiver.got()) got.push_back(t);
  EXPECT_EQ(got, range(11, 15));
}

TEST_F(NatsStreams, AFailureNamesTheFirstSequenceToSendAgainAndWhy) {
  std::string me = unique("STREAM_FAIL"), relay_name = unique("BLACKHOLE");
  init(me);
  Relay drops_all(url_, relay_name, me, Faults{"drops all", 1.0, 0, 0});
  ASSERT_TRUE(drops_all.ok());
  struct Case {
    std::string dest;
    int32_t code;
  } cases[] = {{unique("NOBODY"), TAVRO_E_NO_RESPONDER}, {relay_name, TAVRO_E_TIMEOUT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dest);
    open(c.dest, 4, 3);
    auto msgs = frames(c.dest, 1, 3);
    StatusBlock b;
    uint64_t seq = 0;
    TAVRO_STREAM_SEND(stream_, msgs[0].data(), &seq, &b);
    ASSERT_EQ(code_of(b), -1);
    uint64_t acked = 9, failed = 0;
    int32_t code = 0;
    ASSERT_TRUE(WaitFor([&] {
      TAVRO_STREAM_POLL(stream_, 50, &acked, &failed, &code, &b);
      return failed != 0;
    }));
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(acked, 0u);
    EXPECT_EQ(code, c.code);
    TAVRO_STREAM_SEND(stream_, msgs[1].data(), &seq, &b);
    EXPECT_EQ(code_of(b), TAVRO_E_STREAM_FAILED) << "nothing goes until the stream is reset";
    TAVRO_STREAM_CLOSE(stream_, &b);
    stream_ = nullptr;
  }
}

// Deferral holds back the acknowledgement of a message sent one at a time
// too: its sender waits until the receiver acknowledges it, and is refused
// when the receiver exits first. The sender is a raw request, as another
// process's library sends it.
TEST_F(NatsStreams, DeferredAcknowledgementHoldsASenderOfOneAtATime) {
  enum Action { kAck, kExit, kRefuse };
  struct Case {
    const char *name;
    Action action;
    std::string answer;
  } cases[] = {{"acknowledged", kAck, "TAVRO-ACK"},
               {"receiver exits", kExit, "TAVRO-REFUSED the service is closing"},
               {"refused", kRefuse, "TAVRO-REFUSED the receiver refused it"}};
  std::string me = unique("DEFER_RCV");
  natsConnection *nc = raw_connect(url_);
  ASSERT_NE(nc, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    init(me);
    StatusBlock b;
    TAVRO_SERVER_DEFER_ACK(1, &b);
    ASSERT_EQ(code_of(b), -1);
    auto f = make_frame("testnode", me, 10, 7);
    tavro::wr32(f.data() + TAVRO_OFF_TIMEOUT, 10000);
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread sender([&] {
      natsMsg *reply = nullptr;
      if (natsConnection_Request(&reply, nc,
                                 tavro::wire::kind_subject("testnode", me,
                                                           tavro::wire::Kind::kControl)
                                     .c_str(),
                                 f.data(), static_cast<int>(f.size()), 10000) == NATS_OK)
        answer.assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
      natsMsg_Destroy(reply);
      answered = true;
    });
    char *msg = nullptr;
    ASSERT_GT(TAVRO_SERVER_RECEIVE(5000, &msg, &b), 0);
    uint64_t number = TAVRO_SERVER_RECEIVE_NUMBER();
    EXPECT_EQ(TAVRO_SERVER_RECEIVE(0, &msg, &b), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered.load()) << "the sender still waits";
    if (c.action == kAck)
      TAVRO_SERVER_ACK_UPTO(number, &b);
    else if (c.action == kRefuse)
      TAVRO_SERVER_REFUSE_FROM(number, &b);
    else
      TAVRO_SERVER_EXIT(&b);
    sender.join();
    EXPECT_EQ(answer, c.answer);
    TAVRO_SERVER_EXIT(&b);
  }
  natsConnection_Destroy(nc);
}

// A receiver that cannot keep a stream message refuses it (and everything
// it took after it): the stream goes back to it, what was queued behind it
// is never handed out, and the application is handed every message once,
// in order, refused ones again after the go-back.
TEST_F(NatsStreams, RefusedStreamMessageComesAgainInOrder) {
  std::string me = unique("REFUSE_RCV");
  init(me);
  StatusBlock b;
  TAVRO_SERVER_DEFER_ACK(1, &b);
  ASSERT_EQ(code_of(b), -1);
  open(me, 64);
  auto msgs = frames(me, 1, 40);
  StreamRun run;
  std::atomic<bool> done{false};
  ::testing::AssertionResult sent = ::testing::AssertionSuccess();
  std::thread sender([&] {
    sent = SendAll(stream_, msgs, &run);
    done = true;
  });
  std::vector<uint32_t> kept;
  std::vector<uint32_t> refuseOnce = {10, 11, 25};  // 11: the first after the go-back to 10
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done && std::chrono::steady_clock::now() < until) {
    char *msg = nullptr;
    if (TAVRO_SERVER_RECEIVE(5, &msg, &b) <= 0) continue;
    uint32_t t = transnum_of(msg);
    uint64_t number = TAVRO_SERVER_RECEIVE_NUMBER();
    auto it = std::find(refuseOnce.begin(), refuseOnce.end(), t);
    if (it != refuseOnce.end()) {
      refuseOnce.erase(it);
      TAVRO_SERVER_ACK_UPTO(number - 1, &b);
      TAVRO_SERVER_REFUSE_FROM(number, &b);
      ASSERT_EQ(code_of(b), -1);
      continue;
    }
    kept.push_back(t);
    TAVRO_SERVER_ACK_UPTO(number, &b);
  }
  sender.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(kept, range(1, 40));
  EXPECT_NE(std::find(run.failures.begin(), run.failures.end(), TAVRO_E_REFUSED),
            run.failures.end());
}

// A raw responder answers as a receiver whose library has no streams: a
// pong without the capability, and an acknowledgement per message. It may
// announce streams on its first pong, as a receiver that was then
// restarted with an older library.
class OldLibrary {
 public:
  OldLibrary(const std::string &url, const std::string &service, bool announce_first)
      : announce_first_(announce_first) {
    nc_ = raw_connect(url);
    if (nc_ && natsConnection_Subscribe(&sub_, nc_,
                                        tavro::wire::listen_subject("testnode", service).c_str(),
                                        on_message, this) == NATS_OK)
      ok_ = natsConnection_Flush(nc_) == NATS_OK;
  }
  ~OldLibrary() {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  bool ok() const { return ok_; }
  std::mutex mu;
  std::vector<uint32_t> streamed;  // transaction numbers, with stream headers
  std::vector<uint32_t> plain;     // and without
  std::vector<uint32_t> timeouts;  // of the plain ones

 private:
  static void on_message(natsConnection *c, natsSubscription *, natsMsg *m, void *self) {
    static_cast<OldLibrary *>(self)->take(c, m);
    natsMsg_Destroy(m);
  }
  void take(natsConnection *c, natsMsg *m) {
    const char *data = natsMsg_GetData(m);
    int len = natsMsg_GetDataLength(m);
    if (len == 10 && std::memcmp(data, "TAVRO-PING", 10) == 0) {
      natsMsg *pong = nullptr;
      natsMsg_Create(&pong, natsMsg_GetReply(m), nullptr, "TAVRO-PONG", 10);
      if (pings_++ == 0 && announce_first_) natsMsgHeader_Set(pong, "Tavro-Capabilities", "stream");
      natsConnection_PublishMsg(c, pong);
      natsMsg_Destroy(pong);
      return;
    }
    if (len < static_cast<int>(TAVRO_HDR_SIZE)) return;
    std::lock_guard<std::mutex> lock(mu);
    if (header_of(m, "Tavro-Seq")) {
      streamed.push_back(transnum_of(data));
    } else {
      plain.push_back(transnum_of(data));
      timeouts.push_back(tavro::rd32(data + TAVRO_OFF_TIMEOUT));
    }
    natsConnection_PublishString(c, natsMsg_GetReply(m), "TAVRO-ACK");
  }
  bool announce_first_;
  int pings_ = 0;
  natsConnection *nc_ = nullptr;
  natsSubscription *sub_ = nullptr;
  bool ok_ = false;
};

TEST_F(NatsStreams, AReceiverWithoutStreamsIsSentOneAtATime) {
  struct Case {
    const char *name;
    bool announce_first;
    std::vector<int32_t> failures;
  } cases[] = {
      {"never had streams", false, {}},
      // What the stream sent is answered the old way: it goes back to the
      // first unacknowledged and sends one at a time from there.
      {"lost them", true, {TAVRO_E_REFUSED}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = unique(std::string("OLD_LIB_") + (c.announce_first ? "1" : "0"));
    OldLibrary receiver(url_, old, c.announce_first);
    ASSERT_TRUE(receiver.ok());
    open(old, 16);
    auto msgs = frames(old, 1, 5);
    StreamRun run;
    EXPECT_TRUE(SendAll(stream_, msgs, &run));
    EXPECT_EQ(run.failures, c.failures);
    {
      std::lock_guard<std::mutex> lock(receiver.mu);
      EXPECT_EQ(receiver.plain, range(1, 5));
      if (c.announce_first) {
        // Sent before the first old answer came back: 1 up to some k.
        ASSERT_FALSE(receiver.streamed.empty());
        EXPECT_EQ(receiver.streamed, range(1, static_cast<uint32_t>(receiver.streamed.size())));
      } else {
        EXPECT_TRUE(receiver.streamed.empty());
      }
      EXPECT_EQ(receiver.timeouts, std::vector<uint32_t>(5, 5000u))
          << "its library reads the time-out from the header";
    }
    for (auto &m : msgs) EXPECT_EQ(tavro::rd32(m.data() + TAVRO_OFF_TIMEOUT), 0u);
    StatusBlock b;
    TAVRO_STREAM_CLOSE(stream_, &b);
    stream_ = nullptr;
  }
}

}  // namespace

namespace {

// A sender that sends one at a time itself to a receiver without streams
// asks first: this library's receiver takes them, an older one does not,
// and a service nobody serves does not answer. The answer is kept: asking
// again sends nothing.
TEST_F(NatsStreams, AProbeTellsWhetherTheDestinationTakesStreams) {
  std::string me = unique("PROBE_NEW"), old = unique("PROBE_OLD");
  init(me);
  OldLibrary receiver(url_, old, false);
  ASSERT_TRUE(receiver.ok());
  struct Case {
    std::string service;
    int32_t takes;  // -1: no answer
  } cases[] = {{me, 1}, {old, 0}, {unique("PROBE_NOBODY"), -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    open(c.service, 16);
    StatusBlock b;
    int32_t takes = 7;
    TAVRO_STREAM_PROBE(stream_, &takes, &b);
    if (c.takes < 0) {
      EXPECT_EQ(code_of(b), TAVRO_E_NO_RESPONDER);
    } else {
      EXPECT_EQ(code_of(b), -1);
      EXPECT_EQ(takes, c.takes);
      TAVRO_STREAM_PROBE(stream_, &takes, &b);
      EXPECT_EQ(takes, c.takes) << "asked again: the same answer";
    }
    TAVRO_STREAM_CLOSE(stream_, &b);
    stream_ = nullptr;
  }
  StatusBlock b;
  int32_t takes = 0;
  TAVRO_STREAM_PROBE(nullptr, &takes, &b);
  EXPECT_EQ(code_of(b), TAVRO_E_ARG);
}

}  // namespace
