// tavro_client notify shut|remove|cleanup: the notifications an operator
// gives a store service. shut ends the store process; remove (REMOVE STORE
// FILE) and cleanup (store file clean-up) empty the store queues of the
// client they name. A store process honours remove only from its forward
// address, and cleanup only from the client named or that address, so each
// is sent from its own by default.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/tavro_client/commands.h"

namespace {

struct NotifyArgs {
  std::string node;  // the store service
  std::string service;
  std::string client_node;  // remove and cleanup: the client they name
  std::string client_service;
  std::string from;  // empty: per command
  std::string from_node;
  int32_t timeout_s = 5;
};

struct Notice {
  const char *name;
  uint32_t command;  // 0: the SHUT notification; else the store command
};

// Where the notification says it comes from. remove: the forward address
// of the store service addressed (NODE, <base>_FW for SERVICE <base>_ST);
// cleanup: the client it names; shut: this node and TAVRO_CLIENT.
int source_of(const Notice &n, const NotifyArgs &a, ServiceAddress *src) {
  std::string node = a.from_node, service = a.from;
  if (n.command == TAVRO_CMD_REMOVE_STORE_FILE) {
    if (node.empty()) node = a.node;
    if (service.empty()) {
      if (!ends_with(a.service, "_ST"))
        return complain("SERVICE " + a.service +
                        " is not a store service name (<base>_ST): give --from");
      service = a.service.substr(0, a.service.size() - 3) + "_FW";
    }
  }
  // A store honours a clean-up only from the client it names (or its
  // forward address), so the client is the default source.
  if (n.command == TAVRO_CMD_CLEANUP_STORE_FILE) {
    if (node.empty()) node = a.client_node;
    if (service.empty()) service = a.client_service;
  }
  if (node.empty()) node = this_node();
  if (service.empty()) service = kClientService;
  if (!set_name(src->node, node) || !set_name(src->service, service))
    return complain("--from and --from-node must be 1 to 31 characters");
  return 0;
}

int run_notify(const Notice &n, const NotifyArgs &a) {
  TavroAddressing addr;
  std::memset(&addr, 0, sizeof addr);
  if (!set_name(addr.msg_dest.node, a.node) || !set_name(addr.msg_dest.service, a.service))
    return complain("NODE and SERVICE must be 1 to 31 characters");
  if (int bad = source_of(n, a, &addr.msg_src)) return bad;
  addr.req_src = addr.msg_src;
  addr.rep_dest = addr.msg_src;

  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  if (n.command == 0) {
    TAVRO_BLD_NOTIF(TAVRO_TT_SHUT, &addr, nullptr, 0, &msg, &blk);
  } else {
    // The body: the command type, then the client's ServiceAddress (68 bytes).
    ServiceAddress client;
    if (!set_name(client.node, a.client_node) || !set_name(client.service, a.client_service))
      return complain("CLIENT_NODE and CLIENT_SERVICE must be 1 to 31 characters");
    TAVRO_BLD_STORE_CMD(&addr, n.command, &client, sizeof client, &msg, &blk);
  }
  if (tavro_failed(&blk) || !msg)
    return complain(std::string(n.name) + " not built: " + block_reason(blk));
  uint32_t transnum = TAVRO_SERVER_TRANSNUM(msg);
  TAVRO_SERVER_SEND(a.timeout_s * 10, msg, &blk);
  TAVRO_SERVER_FREEMSG(msg);
  if (tavro_failed(&blk))
    return complain(std::string(n.name) + " to " + a.node + "/" + a.service +
                    " failed: " + block_reason(blk));
  std::printf("sent %s (transaction %u) to %s/%s", n.name, transnum, a.node.c_str(),
              a.service.c_str());
  if (n.command != 0) std::printf(" for %s/%s", a.client_node.c_str(), a.client_service.c_str());
  std::printf("\n");
  return 0;
}

void add_notice(CLI::App *notify, const Notice &n, const char *what, int *status) {
  auto a = std::make_shared<NotifyArgs>();
  CLI::App *sub = notify->add_subcommand(n.name, what);
  sub->add_option("NODE", a->node, "node of the store service")->required();
  sub->add_option("SERVICE", a->service, "the store service (<base>_ST)")->required();
  if (n.command != 0) {
    sub->add_option("CLIENT_NODE", a->client_node, "node of the client")->required();
    sub->add_option("CLIENT_SERVICE", a->client_service, "service of the client")->required();
  }
  const bool remove = n.command == TAVRO_CMD_REMOVE_STORE_FILE;
  const bool cleanup = n.command == TAVRO_CMD_CLEANUP_STORE_FILE;
  sub->add_option("--from", a->from,
                  remove    ? "source service (default: the forward service, <base>_FW)"
                  : cleanup ? "source service (default: CLIENT_SERVICE)"
                            : "source service (default: TAVRO_CLIENT)");
  sub->add_option("--from-node", a->from_node,
                  remove    ? "source node (default: NODE)"
                  : cleanup ? "source node (default: CLIENT_NODE)"
                            : "source node (default: this node)");
  sub->add_option("--timeout", a->timeout_s, "seconds to wait for the service to take it")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  Notice notice = n;
  sub->callback([notice, a, status] { *status = run_notify(notice, *a); });
}

}  // namespace

void add_notify_command(CLI::App &app, int *status) {
  CLI::App *notify = app.add_subcommand(
      "notify", "Send a store service a notification; exit 0 when it took it, else 1");
  notify->require_subcommand(1);
  add_notice(notify, {"shut", 0}, "SHUT: the store process ends (exit status 0)", status);
  add_notice(notify, {"remove", TAVRO_CMD_REMOVE_STORE_FILE},
             "REMOVE STORE FILE: empties the client's store queues (for every node of its "
             "collaborative); honoured from the store's forward address only",
             status);
  add_notice(notify, {"cleanup", TAVRO_CMD_CLEANUP_STORE_FILE},
             "store file clean-up: empties the client's store queues (for every node of its "
             "collaborative); honoured from that client or the forward address only",
             status);
}
