// Replies to store.
#include "core/reply_handler.h"

#include "core/store_log.h"

void HandleReplyToStore(char *reply) {
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(reply);
  LogStoreText("Reply %u from node:%.32s service:%.32s not stored, dropped\n",
               TAVRO_SERVER_TRANSTYPE(reply), src->node, src->service);
}
