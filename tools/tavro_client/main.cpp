// tavro_client: a client service of the messaging layer, for the shell.
#include <CLI/CLI.hpp>

#include "platform/tavro/setting_table.h"
#include "platform/tavro/build_info.h"
#include "tools/tavro_client/commands.h"

int main(int argc, char **argv) {
  CLI::App app{"A client of the messaging layer: pings services, sends them messages, asks a\n"
               "gateway for data through its store service, receives what is forwarded, and\n"
               "notifies and steers store services.\n"
               "Settings (TAVRO_NATS_URL, TAVRO_NODE, ...) come from the environment or the "
               "file named by TAVRO_CONFIG."};
  app.set_version_flag("--version", TavroVersionLine("tavro_client"), "print the version and commit of this build");
  app.require_subcommand(1);
  int status = 0;
  add_ping_command(app, &status);
  add_send_command(app, &status);
  add_get_command(app, &status);
  add_declare_command(app, &status);
  add_cancel_command(app, &status);
  add_listen_command(app, &status);
  add_notify_command(app, &status);
  add_collab_command(app, &status);
  tavro::WarnAboutSettings("tavro_client");
  CLI11_PARSE(app, argc, argv);
  return status;
}
