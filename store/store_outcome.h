// What became of a reply the storing path was given, and the one table
// that turns a storing failure into it. Every caller decides by the
// outcome, never by a status code of its own choosing:
//
//   stored            queued for every destination it has
//   nothing to store  a polled declaration's reply that changed nothing,
//                     or a message that is not a reply
//   rejected          it does not parse, no list entry matches it, its
//                     conversion failed: acknowledged, as sending it
//                     again would change nothing
//   dropped           a destination cannot take it (a name that cannot
//                     make a store file name, every store list slot in
//                     use, too large, its queue at its size limit): lost
//                     for that destination alone, acknowledged, counted
//                     and logged at most once a minute per destination
//                     and reason
//   left unstored     a fault of the store itself (disk full, a write
//                     error, the queue server failing, a list not saved):
//                     refused, so the gateway sends it again later
//
// A reply for several destinations has the worst of their outcomes.
#ifndef STORE_STORE_OUTCOME_H
#define STORE_STORE_OUTCOME_H

#include <cstdint>

#include "base/messaging.h"

// In the order of their weight: a later one outweighs an earlier one.
enum class StoreOutcome : int32_t { kStored, kNothingToStore, kRejected, kDropped, kLeftUnstored };

// The outcome of a failure in status: the first entry of the block (top
// down) that the table names decides; a failure it does not name leaves
// the reply unstored. *decidingCode (may be null) gets that entry's code,
// or the block's first code when none decided. An empty block: stored.
StoreOutcome ClassifyStoreFailure(const StatusBlock *status, int32_t *decidingCode);

// The heavier of two outcomes.
StoreOutcome WorseOutcome(StoreOutcome a, StoreOutcome b);

// "stored", "nothing to store", ... for log lines and tests.
const char *StoreOutcomeName(StoreOutcome outcome);

#endif
