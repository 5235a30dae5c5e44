// Storing an incoming GET or UNS reply: find the request it answers, work
// out its destinations, and put it into each destination's store queue.
#ifndef STORE_STORE_REPLY_H
#define STORE_STORE_REPLY_H

#include <cstdint>

#include "base/messaging.h"
#include "store/store_outcome.h"

class Batch;
class CollaborativeConfig;

// The main loop's entry point for a reply of transaction type GET or UNS:
// stores it for each of its destinations through batch and says what
// became of it (store/store_outcome.h). noTagInfo 1: the stored copy
// carries dummy tag names. A reply for several destinations is stored for
// each that can take it. status: the failure behind the outcome, for the
// caller to log when it is rejected or left unstored; a destination that
// drops it is counted and logged here, at most once a minute per
// destination and reason.
StoreOutcome StoreReply(char *reply, int32_t noTagInfo, const CollaborativeConfig *config,
                        Batch &batch, StatusBlock *status);

// The diagnostic line of a matched reply (informational logging only):
// slot is a scan list slot for a GET reply, an unsol list slot for an UNS
// reply; noChange 1 when a polled declaration's reply changed nothing.
void LogLocatedReply(char *reply, int32_t slot, int32_t noChange);

#endif
