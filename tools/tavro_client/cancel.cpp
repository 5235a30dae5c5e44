// tavro_client cancel DLGP: cancels tags of a GET or a declaration through
// the gateway's store service; a list whose last tag is cancelled ends.
#include <memory>
#include <string>

#include "tools/tavro_client/commands.h"

namespace {

int run_cancel(const RequestArgs &a) {
  RequestParts parts;
  TavroRequest r;
  if (int bad = prepare_request(a, &parts, &r)) return bad;
  return send_request(a, "CANC", parts, r, TAVRO_BLD_CANCREQ, "cancelled");
}

}  // namespace

void add_cancel_command(CLI::App &app, int *status) {
  auto a = std::make_shared<RequestArgs>();
  CLI::App *sub = app.add_subcommand(
      "cancel",
      "Cancel tags of a list through a gateway's store service (same --list-id and --from as "
      "the request); exit 0 when the store service took it, else 1 with the reason");
  add_request_options(sub, a.get(), false);
  sub->callback([a, status] { *status = run_cancel(*a); });
}
