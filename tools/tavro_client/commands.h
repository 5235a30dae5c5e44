// The subcommands of tavro_client; each adds itself to the application
// and leaves the process's exit status in *status when it has run.
#ifndef TOOLS_TAVRO_CLIENT_COMMANDS_H
#define TOOLS_TAVRO_CLIENT_COMMANDS_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"

void add_ping_command(CLI::App &app, int *status);
void add_send_command(CLI::App &app, int *status);
void add_get_command(CLI::App &app, int *status);
void add_declare_command(CLI::App &app, int *status);
void add_cancel_command(CLI::App &app, int *status);
void add_listen_command(CLI::App &app, int *status);
void add_notify_command(CLI::App &app, int *status);
void add_collab_command(CLI::App &app, int *status);

// The first entry of a failed block as one line of text.
std::string block_reason(const StatusBlock &blk);
// Copies name into a char[32] field; false when it does not fit.
bool set_name(char *field, const std::string &name);
// Fails with a one-line reason on standard error; returns 1.
int complain(const std::string &text);
// The node name the library registers under, without registering.
std::string this_node();
bool ends_with(const std::string &s, const char *suffix);

// The service name a client listens under unless told otherwise.
inline constexpr const char *kClientService = "TAVRO_CLIENT";

// What get, declare and cancel share (get.cpp): the store service of a
// gateway, the list, the tags and where the data go.
struct RequestArgs {
  std::string dlgp;      // the gateway's DLGP service name
  std::string node;      // the gateway's node; empty: this node
  std::string from = kClientService;
  std::string reply_node;
  std::string reply_service;
  int32_t list_id = 1;
  std::vector<std::string> tags;
  std::vector<std::string> types;  // one per tag; empty: from the names
  std::string device;
  int32_t timeout_s = 5;
};

// The store service of a DLGP service: its base name (the name itself up
// to 12 characters, else without its first three) and "_ST".
std::string store_service_of(const std::string &dlgp);
// Adds the shared options to a subcommand. with_data: the options of
// requests that carry data (types, reply destination).
void add_request_options(CLI::App *sub, RequestArgs *a, bool with_data);

// A request being built: every buffer the builder reads from.
struct RequestParts {
  ServiceAddress store{};   // where the request goes
  ServiceAddress target{};  // reply destination / declared address
  std::string names;        // blank-padded slots
  std::vector<TavroTplItem> tpl;
  std::vector<TavroDeadband> deadbands;
};

// Checks the shared options and fills r from them (and parts, which must
// outlive r); returns 0, or 1 after a complaint.
int prepare_request(const RequestArgs &a, RequestParts *parts, TavroRequest *r);
// Builds with build, sends to the store service, prints the outcome;
// returns the exit status.
int send_request(const RequestArgs &a, const char *kind, const RequestParts &parts,
                 const TavroRequest &r,
                 void (*build)(const TavroRequest *, char **, StatusBlock *),
                 const std::string &detail);

#endif
