// The size of every per-destination table: the three request lists, the
// reply buffers, the queue map and the forward registry are indexed by the
// same store list index, so they share one slot count.
#ifndef BASE_LIST_SLOTS_H
#define BASE_LIST_SLOTS_H

#include <cstdint>

constexpr int32_t kListSlots = 15000;
constexpr int32_t kMaxListCount = 14999;  // adds never raise a count above it

#endif
