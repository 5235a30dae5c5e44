// The store list: one entry per destination; its index is the key of the
// destination's store queue, reply buffer and ForwardThread.
//
// The table (gStoreList) has one owner, the main thread: it alone reads and
// writes it and saves it to its file, so the table needs no lock. Other
// threads work on copies (a ForwardThread on its ForwardEntry's copy, the
// monitoring endpoint on the registry's), and a thread that needs the file
// brought up to date asks for a save with RequestStoreListSave, which the
// main thread carries out.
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

// Asks the main thread to save the store list (any thread; never blocks).
void RequestStoreListSave();
// True once for every run of requests since the last call, which clears
// them: the main thread then saves the list.
bool TakeStoreListSaveRequest();

#endif
