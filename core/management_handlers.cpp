// Collaborative management requests.
#include "core/management_handlers.h"

#include "base/store_log.h"

void HandleCollaborativeRequest(char *request) {
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(request);
  LogStoreText("Collaborative management request %u from node:%.32s service:%.32s not "
               "handled, dropped\n",
               TAVRO_SERVER_TRANSTYPE(request), src->node, src->service);
}
