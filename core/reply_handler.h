// Replies that the DLGP service sends to the store service (GET, UNS).
#ifndef CORE_REPLY_HANDLER_H
#define CORE_REPLY_HANDLER_H

// Stores the reply for its destinations (StoreReply); a failure is logged
// with the main block.
void HandleReplyToStore(char *reply);

#endif
