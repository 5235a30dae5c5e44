// Saves of the scan and unsol lists, coalesced over a batch of messages.
// A request that changes a list notes it; while a batch is open the list
// is saved once, when the batch is made durable, however many requests
// changed it. With no batch open a note saves at once. Main thread only.
#ifndef LISTS_LIST_SAVES_H
#define LISTS_LIST_SAVES_H

#include <cstdint>

#include "base/messaging.h"

struct ListSaveCounts {
  int64_t scan;   // scan list files written
  int64_t unsol;  // unsol list files written
};

// From now on, notes wait for SaveChangedLists.
void OpenListSaveBatch();
bool ListSaveBatchOpen();
// The scan (unsol) list of dlgp changed: saved now, or at the end of the
// open batch. A failure of a save now is in status and logged by the caller.
void NoteScanListChanged(const ServiceAddress *dlgp, StatusBlock *status);
void NoteUnsolListChanged(const ServiceAddress *dlgp, StatusBlock *status);
// Saves each list noted in the open batch once (scan, then unsol) and
// closes the batch. status: the first failure; every noted list is tried.
void SaveChangedLists(StatusBlock *status);
// The saves so far, for the tests and the benchmarks.
ListSaveCounts ListSavesDone();

#endif
