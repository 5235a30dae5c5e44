// Storing an incoming GET or UNS reply: find the request it answers, work
// out its destinations, and put it into each destination's store queue.
#ifndef STORE_STORE_REPLY_H
#define STORE_STORE_REPLY_H

#include <cstdint>

#include "base/messaging.h"

class CollaborativeConfig;

// The main loop's entry point for a reply of transaction type GET or UNS.
// noTagInfo 1: the stored copy carries dummy tag names. The result is in
// the status block only.
void StoreReply(char *reply, int32_t noTagInfo, StatusBlock *status,
                const CollaborativeConfig *config);

// Whether a failure StoreReply put into status left the reply unstored
// for a destination it has (a queue that refused it, an entry that could
// not be made), so that its sender is to send it again; false for a reply
// that was rejected (it does not parse, no entry matches, its conversion
// failed), which no resend would change.
bool ReplyLeftUnstored(const StatusBlock *status);

// The diagnostic line of a matched reply (informational logging only):
// slot is a scan list slot for a GET reply, an unsol list slot for an UNS
// reply; noChange 1 when a polled declaration's reply changed nothing.
void LogLocatedReply(char *reply, int32_t slot, int32_t noChange);

#endif
