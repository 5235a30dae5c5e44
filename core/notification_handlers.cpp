// Notifications: shutdown, the ignored ones, and the store commands.
#include "core/notification_handlers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/main_loop.h"
#include "base/log_throttle.h"
#include "base/printable_name.h"
#include "base/process.h"
#include "forward/forward_registry.h"
#include "lists/list_files.h"
#include "lists/service_address.h"
#include "base/store_log.h"

namespace {

// A command naming a client: the command type, then its ServiceAddress.
constexpr int32_t kClientCommandSize = 68;

const ServiceAddress *requestSource(char *message) { return TAVRO_SERVER_REQSRC(message); }

}  // namespace

void HandleShutdown(char *message) {
  const ServiceAddress *src = requestSource(message);
  LogStoreText("Received Shutdown message from %s on node %s\n", Printable(src->service).s,
               Printable(src->node).s);
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  TAVRO_SERVER_EXIT(&blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
  gLoop.shutdownRequested = 1;
}

// Anyone who may send control can send these: their lines are limited per
// sender, as every line a stranger can cause is.
void HandleDisconnect(char *message) {
  const ServiceAddress *src = requestSource(message);
  LogLimitedText(src, "Ignoring received disconnect message from %s on node %s\n",
                 Printable(src->service).s, Printable(src->node).s);
}

void HandleStopGet(char *message) {
  const ServiceAddress *src = requestSource(message);
  LogLimitedText(src, "Ignoring received STOPGET message from %s on node %s\n",
                 Printable(src->service).s, Printable(src->node).s);
}

// The client's store files, for every node its node stands for (the whole
// collaborative when it is a member), then one save of the store list.
static void removeClientStoreFiles(const char *body) {
  ServiceAddress client;
  std::memcpy(&client, body + 4, sizeof client);
  std::string node(client.node, strnlen(client.node, TAVRO_NAME_LEN));
  StatusBlock blk;
  for (const std::string &name : gLoop.collaborative.ExpandCollaborativeNodes(node)) {
    std::memset(client.node, 0, TAVRO_NAME_LEN);
    std::memcpy(client.node, name.data(), std::min<size_t>(name.size(), TAVRO_NAME_LEN));
    TAVRO_SERVER_INITBLK(&blk);
    RemoveStoreFile(&gStoreList, &client, &blk);
    if (tavro_failed(&blk)) LogStoreBlock(&blk);
  }
  SaveStoreListNow(&blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
}

void HandleStoreCommand(char *message) {
  uint32_t word = 0;
  ServiceAddress source;
  int32_t length = 0;
  char *body = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  TAVRO_SERVER_PARSE_TPL_MSG(message, &word, &source, &word, &length, &body, &blk);
  if (tavro_failed(&blk) || !body || length < 4) {
    LogStoreBlock(&blk);
    return;
  }
  uint32_t command;
  std::memcpy(&command, body, sizeof command);
  if (command == TAVRO_CMD_REMOVE_STORE_FILE) {
    if (length != kClientCommandSize) {
      LogStoreText("Size error in notification, size=%d\n", static_cast<int>(length));
      return;
    }
    if (!sameServiceAddress(&source, &gProcess.forwardAddress)) {
      LogRejectedText(&source, "Unexpected notification from %s on node %s\n",
                      Printable(source.service).s, Printable(source.node).s);
      return;
    }
    removeClientStoreFiles(body);
  } else if (command == TAVRO_CMD_CLEANUP_STORE_FILE) {
    if (length != kClientCommandSize) {
      LogStoreText("Store File Clean-Up: Size error in notification, size=%d != %d\n",
                   static_cast<int>(length), static_cast<int>(kClientCommandSize));
      return;
    }
    ServiceAddress client;
    std::memcpy(&client, body + 4, sizeof client);
    // A client cleans up only its own queues; the forward address, which
    // may remove any client's, may clean up any client's too.
    if (!sameServiceAddress(&source, &client) &&
        !sameServiceAddress(&source, &gProcess.forwardAddress)) {
      LogRejectedText(&source,
                      "Store File Clean-Up: ignored from %s on node %s: it may clean up only "
                      "its own store files, not those of %s:%s\n",
                      Printable(source.service).s, Printable(source.node).s,
                      Printable(client.node).s, Printable(client.service).s);
      return;
    }
    LogStoreText("STORE RECEIVED CMD TO CLEAN UP STORE FILE: %s:%s\n", Printable(client.node).s,
                 Printable(client.service).s);
    removeClientStoreFiles(body);
  }
}
