// Replies that the DLGP service sends to the store service (GET, UNS).
#ifndef CORE_REPLY_HANDLER_H
#define CORE_REPLY_HANDLER_H

#include "store/batch.h"
#include "store/store_outcome.h"

// Stores the reply for its destinations (StoreReply) through batch and
// returns its outcome; a reply rejected or left unstored is logged with
// its status (a rejected one also counted), a dropped one was logged by
// the storing path under its per-destination limit.
StoreOutcome HandleReplyToStore(char *reply, Batch &batch);

#endif
