// Replies that the DLGP service sends to the store service (GET, UNS).
#ifndef CORE_REPLY_HANDLER_H
#define CORE_REPLY_HANDLER_H

// Stores the reply for its destinations (StoreReply); a failure is logged
// with the main block, and a reply left unstored is marked to be refused
// (gLoop.refuseInHand) so that its sender sends it again.
void HandleReplyToStore(char *reply);

#endif
