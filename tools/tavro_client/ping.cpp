// tavro_client ping NODE SERVICE: exit 0 when the service answered.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/tavro_client/commands.h"

namespace {

// Connects to one service through the messaging layer and turns the resulting status block into an
// exit code. Options are parsed into PingArgs first; the callback then hands them to run_ping and
// stores its result in the caller's status.
struct PingArgs {
  std::string node;
  std::string service;
};

int run_ping(const PingArgs &a) {
  StatusBlock blk;
  TAVRO_SERVER_CONNECT_SERVICE(a.node.c_str(), a.service.c_str(), &blk);
  if (tavro_failed(&blk))
    return complain(a.node + "/" + a.service + " did not answer: " + block_reason(blk));
  std::printf("%s/%s answered\n", a.node.c_str(), a.service.c_str());
  return 0;
}

}  // namespace

void add_ping_command(CLI::App &app, int *status) {
  // Shared with the callback, which runs during parsing, after this function has returned.
  auto args = std::make_shared<PingArgs>();
  CLI::App *sub = app.add_subcommand("ping", "Ping a service; exit 0 when it answered, else 1");
  sub->add_option("NODE", args->node, "node of the service")->required();
  sub->add_option("SERVICE", args->service, "service name (case-sensitive)")->required();
  sub->callback([args, status] { *status = run_ping(*args); });
}
