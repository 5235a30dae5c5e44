// Notifications: shutdown, the ignored ones, and the store commands.
#include "core/notification_handlers.h"

#include "core/main_loop.h"
#include "core/store_log.h"

namespace {

const ServiceAddress *requestSource(char *message) { return TAVRO_SERVER_REQSRC(message); }

}  // namespace

void HandleShutdown(char *message) {
  const ServiceAddress *src = requestSource(message);
  LogStoreText("Received Shutdown message from %.32s on node %.32s\n", src->service, src->node);
  TAVRO_SERVER_EXIT(&gLoop.mainBlock);
  if (Failed(&gLoop.mainBlock)) LogMainBlock();
  gLoop.shutdownRequested = 1;
}

void HandleDisconnect(char *message) {
  const ServiceAddress *src = requestSource(message);
  LogStoreText("Ignoring received disconnect message from %.32s on node %.32s\n", src->service,
               src->node);
}

void HandleStopGet(char *message) {
  const ServiceAddress *src = requestSource(message);
  LogStoreText("Ignoring received STOPGET message from %.32s on node %.32s\n", src->service,
               src->node);
}

void HandleStoreCommand(char *message) {
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
  LogStoreText("Store command from node:%.32s service:%.32s not handled, dropped\n", src->node,
               src->service);
}
