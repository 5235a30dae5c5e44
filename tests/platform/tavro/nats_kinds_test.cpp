// Every message kind crosses a real nats-server between two processes and
// comes back whole: built here, echoed by a child process, parsed again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/mutex.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/transport.h"
#include "tests/platform/tavro/echo_service.h"
#include "tests/support/addresses.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

namespace {

// Sends one message of each kind through a NATS server to an echo process and checks what comes
// back. kinds() pairs a builder with a check for each kind, and the test builds, copies and sends
// them one at a time. A Collector receives on its own thread and hands the echo to the test, which
// compares it with the copy byte range by byte range and then parses it. The test needs
// TAVRO_NATS_URL and is skipped without it. The echo service must answer before the first send,
// and SHUT must come last because it ends that service.
struct Kind {
  const char *name;
  std::function<char *(const TavroAddressing &)> build;
  std::function<bool(char *)> parses;  // the kind's own parser accepts it
};

bool ok(const StatusBlock &b) { return !tavro_failed(&b); }

// The builders run after this function has returned, so the data they point to is static. The
// helper lambdas are captured by value for the same reason.
std::vector<Kind> kinds() {
  // A structure with one member, repeated twice, and the member a 4-byte float: 8 bytes, which is
  // the size of data below, one float for each tag.
  static const TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 1, 2}, {TAVRO_DT_FLOAT, 0, 4, 1}};
  // The literal's own closing NUL ends the second name, so both slots are 6 bytes wide, the width
  // given with the tags.
  static const char names[] = "CNT.A\0CNT.B";
  static const TavroDeadband bands[] = {{1, 0.5f}, {2, 10.0f}};
  static const uint32_t pairs[] = {1, 2, 3, 4};
  static const float data[] = {1.5f, -2.5f};
  static const uint32_t statuses[] = {1, 0, 0, 1, 0, 0};
  // Shared by the GET, DECL and CANC kinds. List 7, two tags and frequency -10 are the values that
  // the parsers look for after the round trip.
  auto request = [](const TavroAddressing &a) {
    TavroRequest r{};
    r.addr = a;
    r.first = 1;
    r.second = 1;
    r.list_id = 7;
    std::strcpy(r.device, "DEV1");
    r.frequency = -10;
    r.declared = a.msg_src;
    r.tags = {2, names, 6, tpl, pairs, bands};
    return r;
  };
  // Shared by the GET and UNS replies. It carries no deadbands, hence the null at the end of the
  // tags.
  auto reply = [](const TavroAddressing &a) {
    TavroReply r{};
    r.addr = a;
    r.list_id = 7;
    r.tags = {2, names, 6, tpl, pairs, nullptr};
    r.data = reinterpret_cast<const char *>(data);
    r.statuses = statuses;
    r.pairs2 = pairs;
    return r;
  };
  // The list number and the tag count are enough here, as the test compares the rest of the
  // message byte by byte.
  auto reply_parses = [](char *m) {
    StatusBlock b;
    int32_t list = 0, count = 0;
    TAVRO_SERVER_PARSE_GETREP(m, nullptr, nullptr, nullptr, &list, nullptr, nullptr, &count,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &b);
    return ok(b) && list == 7 && count == 2;
  };
  // Returns a builder for the given transaction type, with no body. If the build fails, m stays
  // null and the test stops at its null check.
  auto notif = [](uint32_t tt) {
    return [tt](const TavroAddressing &a) {
      char *m = nullptr;
      StatusBlock b;
      TAVRO_BLD_NOTIF(tt, &a, nullptr, 0, &m, &b);
      return m;
    };
  };
  // Captures the payload pointer, not the bytes, so the payload must live until the builder is
  // run; client and file are static for that.
  auto store_cmd = [](uint32_t cmd, const void *payload, uint32_t len) {
    return [=](const TavroAddressing &a) {
      char *m = nullptr;
      StatusBlock b;
      TAVRO_BLD_STORE_CMD(&a, cmd, payload, len, &m, &b);
      return m;
    };
  };
  // Checks that the first word of the body is still the command number; the other outputs are only
  // there to be filled.
  auto cmd_parses = [](uint32_t cmd) {
    return [cmd](char *m) {
      StatusBlock b;
      uint32_t w1 = 0, w2 = 0;
      ServiceAddress src;
      int32_t len = 0;
      char *body = nullptr;
      TAVRO_SERVER_PARSE_TPL_MSG(m, &w1, &src, &w2, &len, &body, &b);
      return ok(b) && w1 == cmd;
    };
  };
  auto mgmt = [](uint32_t tt) {
    return [tt](const TavroAddressing &a) {
      char *m = nullptr;
      StatusBlock b;
      TAVRO_BLD_MGMT_REQ(tt, &a, &m, &b);
      return m;
    };
  };
  // For kinds whose check needs no more than the transaction type in the header.
  auto header_only = [](uint32_t tt) {
    return [tt](char *m) { return TAVRO_SERVER_TRANSTYPE(m) == tt; };
  };
  static const ServiceAddress client = MakeAddress("CLIENTNODE", "CLIENT");
  // sizeof counts the closing NUL, so the file name travels with its terminator.
  static const char file[] = "TAVRO_STORE_CLIENTNODE.CLIENT";
  // The order matters at the end: the test leaves its loop at SHUT, so a kind added after it would
  // not be tested.
  return {
      {"GET request",
       [=](const TavroAddressing &a) {
         TavroRequest r = request(a);
         // A GET request uses a positive frequency in place of the shared -10, and its parser must
         // give back 10.
         r.frequency = 10;
         char *m = nullptr;
         StatusBlock b;
         TAVRO_BLD_GETREQ(&r, &m, &b);
         return m;
       },
       [](char *m) {
         StatusBlock b;
         int32_t count = 0, freq = 0;
         TAVRO_SERVER_PARSE_GETREQ(m, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &freq,
                                   nullptr, nullptr, nullptr, &b);
         return ok(b) && count == 2 && freq == 10;
       }},
      {"DECL request",
       [=](const TavroAddressing &a) {
         TavroRequest r = request(a);
         char *m = nullptr;
         StatusBlock b;
         TAVRO_BLD_DECLREQ(&r, &m, &b);
         return m;
       },
       [](char *m) {
         StatusBlock b;
         int32_t count = 0, freq = 0;
         ServiceAddress declared;
         TAVRO_SERVER_PARSE_DECLREQ(m, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &freq,
                                    nullptr, nullptr, &declared, nullptr, nullptr, &b);
         return ok(b) && count == 2 && freq == -10;
       }},
      {"CANC request",
       [=](const TavroAddressing &a) {
         TavroRequest r = request(a);
         char *m = nullptr;
         StatusBlock b;
         TAVRO_BLD_CANCREQ(&r, &m, &b);
         return m;
       },
       [](char *m) {
         StatusBlock b;
         int32_t count = 0;
         char *names_out = nullptr;
         TAVRO_SERVER_PARSE_CANCREQ(m, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                    nullptr, &names_out, &b);
         // The string comparison works on the first slot alone because every slot ends in a NUL.
         return ok(b) && count == 2 && std::strcmp(names_out, "CNT.A") == 0;
       }},
      {"GET reply",
       [=](const TavroAddressing &a) {
         TavroReply r = reply(a);
         char *m = nullptr;
         StatusBlock b;
         TAVRO_BLD_REPLY(TAVRO_TT_GET, &r, &m, &b);
         return m;
       },
       reply_parses},
      {"UNS reply",
       [=](const TavroAddressing &a) {
         TavroReply r = reply(a);
         char *m = nullptr;
         StatusBlock b;
         TAVRO_BLD_REPLY(TAVRO_TT_UNS, &r, &m, &b);
         return m;
       },
       [](char *m) {
         StatusBlock b;
         int32_t list = 0;
         TAVRO_SERVER_PARSE_UNSREP(m, nullptr, nullptr, nullptr, &list, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &b);
         return ok(b) && list == 7;
       }},
      {"DISCONNECT", notif(TAVRO_TT_DISCONNECT), header_only(TAVRO_TT_DISCONNECT)},
      {"STOPGET", notif(TAVRO_TT_STOPGET), header_only(TAVRO_TT_STOPGET)},
      {"MSG NEW STORE FILE", store_cmd(TAVRO_CMD_NEW_STORE_FILE, file, sizeof file),
       cmd_parses(TAVRO_CMD_NEW_STORE_FILE)},
      {"MSG REMOVE STORE FILE", store_cmd(TAVRO_CMD_REMOVE_STORE_FILE, &client, sizeof client),
       cmd_parses(TAVRO_CMD_REMOVE_STORE_FILE)},
      {"MSG clean-up", store_cmd(TAVRO_CMD_CLEANUP_STORE_FILE, &client, sizeof client),
       cmd_parses(TAVRO_CMD_CLEANUP_STORE_FILE)},
      {"REFRESH_COLLABORATIVE", mgmt(TAVRO_TT_REFRESH_COLLABORATIVE),
       header_only(TAVRO_TT_REFRESH_COLLABORATIVE)},
      {"RESUME_COLLABORATIVE", mgmt(TAVRO_TT_RESUME_COLLABORATIVE),
       header_only(TAVRO_TT_RESUME_COLLABORATIVE)},
      {"COLLAB_SOURCE_FWD_STATUS", mgmt(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS),
       header_only(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS)},
      {"forward status reply",
       [=](const TavroAddressing &a) {
         // A reply is built from a request, so one is made first and freed once the reply exists.
         char *req = mgmt(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS)(a);
         StatusBlock result, b;
         TAVRO_SERVER_INITBLK(&result);
         char *m = nullptr;
         TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(req, &result, 1, &m, &b);
         TAVRO_SERVER_FREEMSG(req);
         // Both addresses are set from a, so that the reply goes to the echo and names us as its
         // source like the other kinds. The null checks leave a failed build for the test to
         // report.
         if (m) TAVRO_SERVER_SET_MSGDEST(m, &a.msg_dest);
         if (m) TAVRO_SERVER_SET_MSGSRC(m, &a.msg_src);
         return m;
       },
       [](char *m) {
         StatusBlock b;
         // Starts at values the reply does not hold, so an output left unwritten fails the check.
         // The 1 expected in paused is the 1 given to the builder.
         int32_t code = -5, paused = -5;
         TAVRO_MGMT_PARSE_REPLY(m, &code, &paused, &b);
         return ok(b) && code == 0 && paused == 1;
       }},
      {"pause record",
       [](const TavroAddressing &a) {
         char *m = nullptr;
         StatusBlock b;
         TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(&a.msg_src, &a.msg_dest, &m, &b);
         return m;
       },
       header_only(TAVRO_TT_COLLAB_PAUSE_SOURCE)},
      {"SHUT", notif(TAVRO_TT_SHUT), header_only(TAVRO_TT_SHUT)},
  };
}

// Receives on a thread of its own, as an application's main loop does: the
// echo's send back is acknowledged only by our next receive, so receiving
// on the sending thread would wait on itself.
class Collector {
 public:
  Collector() : thread_([this] { run(); }) {}
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  // The next message (bounded wait), or empty.
  std::vector<char> next() {
    std::vector<char> m;
    WaitFor([&] {
      tavro::MutexLock lock(&mu_);
      if (got_.empty()) return false;
      m = std::move(got_.front());
      got_.erase(got_.begin());
      return true;
    }, std::chrono::seconds(5));
    return m;
  }

 private:
  void run() {
    while (!stop_) {
      StatusBlock b;
      char *msg = nullptr;
      int32_t n = TAVRO_SERVER_RECEIVE(20, &msg, &b);
      if (n <= 0) continue;
      tavro::MutexLock lock(&mu_);
      got_.emplace_back(msg, msg + n);
    }
  }
  std::atomic<bool> stop_{false};
  tavro::Mutex mu_;
  std::vector<std::vector<char>> got_ GUARDED_BY(mu_);
  std::thread thread_;
};

TEST(NatsKinds, EveryKindCrossesTwoProcessesWhole) {
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (!url || !*url) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  tavro::transport_select(false);
  ScopedEnv env("TAVRO_NODE", "testnode");
  std::string me = "KINDS_" + std::to_string(getpid());
  std::string peer = "KINDECHO_" + std::to_string(getpid());
  StatusBlock b;
  ServiceAddress self;
  TAVRO_SERVER_INIT(4, me.c_str(), &self, &b);
  ASSERT_TRUE(ok(b));
  ChildProcess echo = StartEchoService(peer, url);
  ASSERT_TRUE(WaitFor([&] {
    TAVRO_SERVER_CONNECT_SERVICE("testnode", peer.c_str(), &b);
    return ok(b);
  }, std::chrono::seconds(5), std::chrono::milliseconds(25))) << peer << " is not served";

  Collector collector;
  TavroAddressing a{};
  a.msg_src = self;
  a.req_src = self;
  a.msg_dest = MakeAddress("testnode", peer);
  for (const Kind &k : kinds()) {
    SCOPED_TRACE(k.name);
    char *m = k.build(a);
    ASSERT_NE(m, nullptr);
    uint32_t size = TAVRO_SERVER_MSGSIZE(m);
    std::vector<char> sent(m, m + size);
    TAVRO_SERVER_SEND(50, m, &b);
    TAVRO_SERVER_FREEMSG(m);
    ASSERT_TRUE(ok(b));
    if (TAVRO_SERVER_TRANSTYPE(sent.data()) == TAVRO_TT_SHUT) break;  // the echo ends
    std::vector<char> got = collector.next();
    ASSERT_EQ(got.size(), size);
    char *back = got.data();
    // The echo changed only the two addresses and the transport its time-out.
    EXPECT_EQ(std::memcmp(back + TAVRO_OFF_TRANSNUM, sent.data() + TAVRO_OFF_TRANSNUM, 8), 0);
    EXPECT_EQ(std::memcmp(back + TAVRO_OFF_REQSRC, sent.data() + TAVRO_OFF_REQSRC,
                          TAVRO_OFF_MSGSRC - TAVRO_OFF_REQSRC),
              0);
    EXPECT_EQ(std::memcmp(back + TAVRO_OFF_MSGTYPE, sent.data() + TAVRO_OFF_MSGTYPE,
                          size - TAVRO_OFF_MSGTYPE),
              0);
    EXPECT_TRUE(k.parses(back));
  }
  EXPECT_EQ(echo.WaitExit(std::chrono::seconds(5)), 0);
  TAVRO_SERVER_EXIT(&b);
}

}  // namespace
