// The subcommands of tavro_client; each adds itself to the application
// and leaves the process's exit status in *status when it has run.
#ifndef TOOLS_TAVRO_CLIENT_COMMANDS_H
#define TOOLS_TAVRO_CLIENT_COMMANDS_H

#include <CLI/CLI.hpp>
#include <string>

#include "platform/tavro/tavro.h"

void add_ping_command(CLI::App &app, int *status);
void add_send_command(CLI::App &app, int *status);

// The first entry of a failed block as one line of text.
std::string block_reason(const StatusBlock &blk);
// Copies name into a char[32] field; false when it does not fit.
bool set_name(char *field, const std::string &name);
// Fails with a one-line reason on standard error; returns 1.
int complain(const std::string &text);

#endif
