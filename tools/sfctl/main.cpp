// sfctl: the operator's look at a store process's files: the list files,
// the store queues and their records. It only reads; it never creates,
// changes or locks a file.
#include <CLI/CLI.hpp>

#include "platform/tavro/setting_table.h"
#include "platform/tavro/build_info.h"
#include "tools/sfctl/commands.h"

int main(int argc, char **argv) {
  CLI::App app{"Prints the list files and store queues of a store process. Reads files only.\n"
               "Settings (TAVRO_DATA_DIR, ...) come from the environment or the file named by "
               "TAVRO_CONFIG."};
  app.set_version_flag("--version", TavroVersionLine("sfctl"), "print the version and commit of this build");
  app.require_subcommand(1);
  int status = 0;
  add_lists_command(app, &status);
  add_queues_command(app, &status);
  add_peek_command(app, &status);
  add_export_command(app, &status);
  add_status_command(app, &status);
  tavro::WarnAboutSettings("sfctl");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports through exceptions; bad input is exit status 1.
    return app.exit(e) == 0 ? 0 : 1;
  }
  return status;
}
