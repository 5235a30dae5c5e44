// The store list: one entry per destination; its index is the key of the
// destination's store queue, reply buffer and ForwardThread.
#ifndef LISTS_STORE_LIST_H
#define LISTS_STORE_LIST_H

#include <cstdint>

#include "lists/list_tables.h"

// Start-up: every slot free, count 0.
void clearStoreList(StoreListTable *table);
// First slot below SearchBound(count) with existsInList 1 whose msgDest is dest;
// -1 when none. *freeSlot (may be null) receives the first slot seen whose
// existsInList is not 1, or -1.
int32_t findStoreListEntry(const StoreListTable *table, const ServiceAddress *dest,
                           int32_t *freeSlot);

#endif
