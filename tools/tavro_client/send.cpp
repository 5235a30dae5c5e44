// tavro_client send KIND NODE SERVICE: builds one message of a kind and
// sends it, waiting for the receiving service to take it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_build.h"
#include "tools/tavro_client/commands.h"

namespace {

// Turns a kind name and its options into one message and sends it. The kind table gives a
// transaction type and a shape, and the shape selects the builder; requests take a longer path
// that also lays out tag names and a data template. Both paths share one addressing block, filled
// before building, and one status block, checked after the build and again after the send. Input
// errors are reported before anything is built, and a message that was built is freed whether or
// not the send succeeded.
struct SendArgs {
  std::string kind;
  std::string node;
  std::string service;
  std::string from = "TAVRO_CLIENT";
  std::string reply_node;
  std::string reply_service;
  std::vector<std::string> tags;
  int32_t list_id = 1;
  // Tenths of a second, so 10 is one second; timeout_s below is in whole seconds.
  int32_t frequency = 10;
  std::string device;
  uint32_t command = TAVRO_CMD_STARTUP_INFO;
  std::string payload;
  int32_t timeout_s = 5;
};

// Selects the builder in run_send. A new kind with an existing shape needs just a table row,
// except for kRequest: build_request also tests the transaction type, and a type it does not know
// leaves msg null, which is reported as not built.
enum class Shape { kRequest, kNotification, kStoreCommand, kManagement };

struct Kind {
  uint32_t trans_type;
  Shape shape;
};

const std::map<std::string, Kind> kKinds = {
    {"GET", {TAVRO_TT_GET, Shape::kRequest}},
    {"DECL", {TAVRO_TT_DECL, Shape::kRequest}},
    {"CANC", {TAVRO_TT_CANC, Shape::kRequest}},
    {"SHUT", {TAVRO_TT_SHUT, Shape::kNotification}},
    {"DISCONNECT", {TAVRO_TT_DISCONNECT, Shape::kNotification}},
    {"STOPGET", {TAVRO_TT_STOPGET, Shape::kNotification}},
    {"MSG", {TAVRO_TT_MSG, Shape::kStoreCommand}},
    {"REFRESH", {TAVRO_TT_REFRESH_COLLABORATIVE, Shape::kManagement}},
    {"RESUME", {TAVRO_TT_RESUME_COLLABORATIVE, Shape::kManagement}},
    {"FWDSTATUS", {TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, Shape::kManagement}},
};

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Tag names in slots of one width (the first name's length plus one), as
// requests carry them; every name must fit that width.
bool tag_slots(const std::vector<std::string> &tags, std::string *slots, uint32_t *width) {
  *width = static_cast<uint32_t>(tags.front().size() + 1);
  // Zero filling supplies both terminator and padding. Tags AB and C give width 3 and the six
  // bytes A B 0 C 0 0; a later tag ABC would need 4 and is refused.
  slots->assign(tags.size() * *width, '\0');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].size() + 1 > *width) return false;
    std::memcpy(slots->data() + i * *width, tags[i].data(), tags[i].size());
  }
  return true;
}

int build_request(const SendArgs &a, const Kind &k, const TavroAddressing &addr, char **msg,
                  StatusBlock *blk) {
  // Must come before tag_slots, which reads the first tag to get the width.
  if (a.tags.empty()) return complain(a.kind + " needs at least one --tag");
  TavroRequest r;
  std::memset(&r, 0, sizeof r);
  r.addr = addr;
  r.list_id = a.list_id;
  r.frequency = a.frequency;
  r.declared = addr.rep_dest;
  // Equality is refused too, so at least one zero byte from the memset remains after the name.
  if (a.device.size() >= sizeof r.device) return complain("--device is too long");
  std::memcpy(r.device, a.device.data(), a.device.size());
  std::string slots;
  if (!tag_slots(a.tags, &slots, &r.tags.name_width))
    return complain("every --tag must be no longer than the first");
  // One 32-bit float per tag.
  std::vector<TavroTplItem> tpl(a.tags.size() + 1);
  // The leading entry describes the structure, with the number of tags in its third field; in the
  // float entries that field is the size, 4 bytes. Two tags therefore give three entries.
  tpl[0] = {TAVRO_DT_STRUCT, 0, static_cast<uint32_t>(a.tags.size()), 1};
  for (size_t i = 1; i < tpl.size(); ++i) tpl[i] = {TAVRO_DT_FLOAT, 0, 4, 1};
  r.tags.count = static_cast<int32_t>(a.tags.size());
  // The request only borrows slots and tpl, both local here, so the builders have to run before
  // this function returns.
  r.tags.names = slots.data();
  r.tags.data_tpl = tpl.data();
  if (k.trans_type == TAVRO_TT_GET) TAVRO_BLD_GETREQ(&r, msg, blk);
  if (k.trans_type == TAVRO_TT_DECL) TAVRO_BLD_DECLREQ(&r, msg, blk);
  if (k.trans_type == TAVRO_TT_CANC) TAVRO_BLD_CANCREQ(&r, msg, blk);
  // Zero means only that the input was acceptable. Whether the build worked is for the caller to
  // read from blk and msg.
  return 0;
}

int run_send(const SendArgs &a) {
  auto kind = kKinds.find(upper(a.kind));
  if (kind == kKinds.end()) return complain("unknown kind " + a.kind);
  const Kind &k = kind->second;
  TavroAddressing addr;
  std::memset(&addr, 0, sizeof addr);
  ServiceAddress self;
  if (!set_name(self.node, this_node()) || !set_name(self.service, a.from))
    return complain("--from must be 1 to 31 characters");
  if (!set_name(addr.msg_dest.node, a.node) || !set_name(addr.msg_dest.service, a.service))
    return complain("NODE and SERVICE must be 1 to 31 characters");
  // The sender is also the requester and, by default, where replies go. The two reply options
  // below replace node and service separately, so giving just --reply-service keeps this node.
  addr.msg_src = self;
  addr.req_src = self;
  addr.rep_dest = self;
  if (!a.reply_node.empty() && !set_name(addr.rep_dest.node, a.reply_node))
    return complain("--reply-node must be 1 to 31 characters");
  if (!a.reply_service.empty() && !set_name(addr.rep_dest.service, a.reply_service))
    return complain("--reply-service must be 1 to 31 characters");

  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  std::string payload = a.payload;
  // The terminator is counted, so abc is sent as 4 bytes, while an empty payload has length 0
  // rather than a lone terminator.
  uint32_t payload_len = payload.empty() ? 0 : static_cast<uint32_t>(payload.size() + 1);
  switch (k.shape) {
    case Shape::kRequest:
      // A nonzero result has already been reported, so it is passed straight on as the exit code.
      if (int bad = build_request(a, k, addr, &msg, &blk)) return bad;
      break;
    case Shape::kNotification:
      TAVRO_BLD_NOTIF(k.trans_type, &addr, payload.c_str(), payload_len, &msg, &blk);
      break;
    case Shape::kStoreCommand:
      TAVRO_BLD_STORE_CMD(&addr, a.command, payload.c_str(), payload_len, &msg, &blk);
      break;
    case Shape::kManagement:
      TAVRO_BLD_MGMT_REQ(k.trans_type, &addr, &msg, &blk);
      break;
  }
  if (tavro_failed(&blk) || !msg) return complain(a.kind + " not built: " + block_reason(blk));
  // Read now because the success line prints it after the message has been freed.
  uint32_t transnum = TAVRO_SERVER_TRANSNUM(msg);
  // Seconds become tenths: the default 5 is passed as 50. The lower bound repeats the option's own
  // range check, so the wait is never under one second.
  TAVRO_SERVER_SEND(std::max(1, a.timeout_s) * 10, msg, &blk);
  // Freed before the status is tested, so the failure return does not leak it; the outcome is held
  // in blk, not in the message.
  TAVRO_SERVER_FREEMSG(msg);
  if (tavro_failed(&blk))
    return complain(a.kind + " to " + a.node + "/" + a.service + " failed: " + block_reason(blk));
  std::printf("sent %s (transaction %u) to %s/%s\n", upper(a.kind).c_str(), transnum,
              a.node.c_str(), a.service.c_str());
  return 0;
}

}  // namespace

void add_send_command(CLI::App &app, int *status) {
  auto a = std::make_shared<SendArgs>();
  CLI::App *sub = app.add_subcommand(
      "send", "Send one message; exit 0 when the service took it, else 1 with the reason");
  sub->add_option("KIND", a->kind,
                  "GET, DECL, CANC, SHUT, DISCONNECT, STOPGET, MSG, REFRESH, RESUME or FWDSTATUS")
      ->required();
  sub->add_option("NODE", a->node, "destination node")->required();
  sub->add_option("SERVICE", a->service, "destination service")->required();
  sub->add_option("--from", a->from, "this client's service name")->capture_default_str();
  sub->add_option("--reply-node", a->reply_node, "reply destination node (default: this node)");
  sub->add_option("--reply-service", a->reply_service,
                  "reply destination service (default: --from)");
  sub->add_option("--tag", a->tags, "a tag of a GET, DECL or CANC (repeat for more)");
  sub->add_option("--list-id", a->list_id, "list id of a request")->capture_default_str();
  sub->add_option("--frequency", a->frequency,
                  "GET/DECL frequency in tenths of a second; DECL: negative = polled")
      ->capture_default_str();
  sub->add_option("--device", a->device, "device of a request");
  sub->add_option("--command", a->command,
                  "MSG command: 1 store configuration, 2 new store file, 3 remove store file, "
                  "4 start-up info, 5 store file clean-up")
      ->capture_default_str()
      ->check(CLI::Range(1, 5));
  sub->add_option("--payload", a->payload,
                  "text body of a MSG command or notification (sent with its terminator)");
  sub->add_option("--timeout", a->timeout_s, "seconds to wait for the service to take it")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  // Capturing the shared pointer by value keeps the arguments alive until the parse, when the
  // options fill them and this callback reads them.
  sub->callback([a, status] { *status = run_send(*a); });
}
