// tavro_client collab refresh|resume|status NODE SERVICE: a collaborative
// management request to a store service, and its reply. The client
// registers a service of its own for the reply.
//
// The request is sent on a thread of its own, beside the wait for the
// reply: a store service acknowledges the request before it answers, but
// one of an older release sent its reply while it still held the request,
// and took the request only once the reply had been taken here; on one
// thread each side would wait on the other until both time out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tavro_client/commands.h"

namespace {

struct CollabArgs {
  std::string node;
  std::string service;
  std::string from;  // empty: TAVRO_COLLAB_<pid>
  int32_t timeout_s = 5;
};

struct Action {
  const char *name;
  uint32_t trans_type;
};

// The request, sent on its own thread; done once the send has returned.
class RequestSender {
 public:
  RequestSender(char *msg, int32_t timeout_s) {
    TAVRO_SERVER_INITBLK(&blk_);
    thread_ = std::thread([this, msg, timeout_s] {
      TAVRO_SERVER_SEND(timeout_s * 10, msg, &blk_);
      done_ = true;
    });
  }
  ~RequestSender() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The send has returned with a failure (read only once done).
  bool Refused() const { return done_ && tavro_failed(&blk_); }
  const StatusBlock &Status() const { return blk_; }

 private:
  StatusBlock blk_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool same_name(const char (&field)[TAVRO_NAME_LEN], const std::string &name) {
  return strnlen(field, TAVRO_NAME_LEN) == name.size() &&
         std::memcmp(field, name.data(), name.size()) == 0;
}

// The reply to the request: a management reply of its type from the
// service that was asked.
bool is_answer(char *m, const Action &act, const CollabArgs &a) {
  if (TAVRO_SERVER_MSGTYPE(m) != TAVRO_MT_REPLY || TAVRO_SERVER_TRANSTYPE(m) != act.trans_type)
    return false;
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(m);
  return same_name(src->node, a.node) && same_name(src->service, a.service);
}

// Waits up to the time-out for the reply and copies it into *reply; stops
// early when the request was refused. The reply is then taken, so that the
// store's send of it returns.
bool await_reply(const Action &act, const CollabArgs &a, const RequestSender &sender,
                 std::vector<char> *reply) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.timeout_s);
  while (std::chrono::steady_clock::now() < deadline && !sender.Refused()) {
    char *m = nullptr;
    StatusBlock blk;
    int32_t len = TAVRO_SERVER_RECEIVE(100, &m, &blk);
    if (len <= 0 || m == nullptr || !is_answer(m, act, a)) continue;
    reply->assign(m, m + len);
    TAVRO_SERVER_RECEIVE(0, &m, &blk);
    return true;
  }
  return false;
}

int print_reply(const Action &act, const CollabArgs &a, std::vector<char> *reply) {
  int32_t result = 0, paused = 0;
  StatusBlock blk;
  TAVRO_MGMT_PARSE_REPLY(reply->data(), &result, &paused, &blk);
  std::string from = a.node + "/" + a.service;
  if (tavro_failed(&blk))
    return complain("malformed reply from " + from + ": " + block_reason(blk));
  if (result != 0)
    return complain(std::string(act.name) + " failed at " + from + ": result code " +
                    std::to_string(result));
  if (act.trans_type != TAVRO_TT_COLLAB_SOURCE_FWD_STATUS) {
    std::printf("%s done by %s\n", act.name, from.c_str());
  } else if (paused == 0 || paused == 1) {
    std::printf("status=%d %s\n", paused, paused == 1 ? "pause pending" : "no pause pending");
  } else {
    std::printf("status=%d\n", paused);
  }
  return 0;
}

int run_collab(const Action &act, const CollabArgs &a) {
  TavroAddressing addr;
  std::memset(&addr, 0, sizeof addr);
  if (!set_name(addr.msg_dest.node, a.node) || !set_name(addr.msg_dest.service, a.service))
    return complain("NODE and SERVICE must be 1 to 31 characters");
  std::string from = a.from.empty() ? "TAVRO_COLLAB_" + std::to_string(getpid()) : a.from;
  if (from.size() >= TAVRO_NAME_LEN) return complain("--from must be 1 to 31 characters");

  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, from.c_str(), &self, &blk);
  if (tavro_failed(&blk)) return complain("cannot register " + from + ": " + block_reason(blk));
  addr.msg_src = self;
  addr.req_src = self;
  addr.rep_dest = self;
  char *msg = nullptr;
  TAVRO_BLD_MGMT_REQ(act.trans_type, &addr, &msg, &blk);
  if (tavro_failed(&blk) || msg == nullptr) {
    TAVRO_SERVER_EXIT(&blk);
    return complain(std::string(act.name) + " not built: " + block_reason(blk));
  }

  std::vector<char> reply;
  bool answered = false;
  StatusBlock sent;
  {
    RequestSender sender(msg, a.timeout_s);
    answered = await_reply(act, a, sender, &reply);
    sender.Join();
    sent = sender.Status();
  }
  TAVRO_SERVER_FREEMSG(msg);
  TAVRO_SERVER_EXIT(&blk);

  std::string to = a.node + "/" + a.service;
  if (answered) return print_reply(act, a, &reply);
  if (tavro_failed(&sent))
    return complain(std::string(act.name) + " to " + to + " failed: " + block_reason(sent));
  return complain("no reply from " + to + " within " + std::to_string(a.timeout_s) + " s");
}

void add_action(CLI::App *collab, const Action &act, const char *what, int *status) {
  auto a = std::make_shared<CollabArgs>();
  CLI::App *sub = collab->add_subcommand(act.name, what);
  sub->add_option("NODE", a->node, "node of the store service")->required();
  sub->add_option("SERVICE", a->service, "the store service (<base>_ST)")->required();
  sub->add_option("--from", a->from,
                  "the service this client registers for the reply (default: TAVRO_COLLAB_<pid>)");
  sub->add_option("--timeout", a->timeout_s, "seconds to wait for the reply")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  Action action = act;
  sub->callback([action, a, status] { *status = run_collab(action, *a); });
}

}  // namespace

void add_collab_command(CLI::App &app, int *status) {
  CLI::App *collab = app.add_subcommand(
      "collab",
      "Collaborative forwarding of a store service: exit 0 on its reply, else 1 with the reason");
  collab->require_subcommand(1);
  add_action(collab, {"refresh", TAVRO_TT_REFRESH_COLLABORATIVE},
             "Reload the collaborative file: remove the store queues of nodes that left it, "
             "pause the partners of nodes that joined (after what is stored for them)",
             status);
  add_action(collab, {"resume", TAVRO_TT_RESUME_COLLABORATIVE},
             "Clear every pause; paused destinations get what was stored meanwhile", status);
  add_action(collab, {"status", TAVRO_TT_COLLAB_SOURCE_FWD_STATUS},
             "Ask whether a requested pause has yet to take effect: status=1 (pause pending) "
             "or status=0 (no pause pending)",
             status);
}
