// The sfctl subcommands. Each adds itself to the app and, when it runs,
// sets *status to the exit status: 0, or 1 after a line on standard error.
#ifndef TOOLS_SFCTL_COMMANDS_H
#define TOOLS_SFCTL_COMMANDS_H

#include <CLI/CLI.hpp>
#include <string>

#include "tools/sfctl/output.h"

void add_lists_command(CLI::App &app, int *status);
void add_queues_command(CLI::App &app, int *status);
void add_peek_command(CLI::App &app, int *status);
void add_status_command(CLI::App &app, int *status);
void add_export_command(CLI::App &app, int *status);

// The data directory given, else the setting data_dir; always ends in "/".
std::string data_dir_or_setting(const std::string &given);

// One list file (kind 0 scan, 1 unsol, 2 store) as an item: kind, path,
// exists, and for a file that is there its header and entries; "error"
// when it is damaged (the entries before the damage are kept).
Item readListFile(int kind, const std::string &path);

// The list files of every service that has one in dataDir, as sfctl lists
// --json gives them: [{service, files: [...]}].
Item serviceListItems(const std::string &dataDir);

// Every store queue of storeDir as sfctl queues shows it, with its state
// from the queue status file of dataDir; a queue that cannot be read has
// "error". An empty array with *error when storeDir cannot be listed.
Item queueItems(const std::string &dataDir, const std::string &storeDir, std::string *error);

#endif
