// Heap blocks of the request lists. Tests make a chosen allocation fail to
// show that a failed add or update leaves the tables consistent.
#ifndef LISTS_LIST_ALLOC_H
#define LISTS_LIST_ALLOC_H

#include <cstdlib>

// -1: never fail; n >= 0: the allocation after n more succeeds fails.
inline int gListAllocFailAfter = -1;

// Zero-filled, never null for a successful zero-byte request.
inline void *listAlloc(size_t bytes) {
  if (gListAllocFailAfter >= 0 && gListAllocFailAfter-- == 0) return nullptr;
  return std::calloc(1, bytes ? bytes : 1);
}

#endif
