// The sfctl subcommands. Each adds itself to the app and, when it runs,
// sets *status to the exit status: 0, or 1 after a line on standard error.
#ifndef TOOLS_SFCTL_COMMANDS_H
#define TOOLS_SFCTL_COMMANDS_H

#include <CLI/CLI.hpp>

void add_lists_command(CLI::App &app, int *status);
void add_queues_command(CLI::App &app, int *status);
void add_peek_command(CLI::App &app, int *status);

// The data directory given, else the setting data_dir; always ends in "/".
std::string data_dir_or_setting(const std::string &given);

#endif
