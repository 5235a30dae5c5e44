// Saves of the scan and unsol lists, coalesced over a unit of work. A
// request that changes a list notes it on the unit's ListChanges; the list
// is then saved once, when the unit is made durable, however many requests
// changed it. ListChanges that save at once are the path of work outside a
// unit (start-up, tests): each note saves its list there and then.
#ifndef LISTS_LIST_SAVES_H
#define LISTS_LIST_SAVES_H

#include <cstdint>

#include "base/messaging.h"

struct ListSaveCounts {
  int64_t scan;   // scan list files written
  int64_t unsol;  // unsol list files written
};

// A list noted as changed, with the DLGP address its file is named for.
struct PendingListSave {
  bool noted = false;
  ServiceAddress dlgp{};
};

// The lists one unit of work changed. A value of its owner (the main
// loop's batch): it takes no lock.
struct ListChanges {
  bool saveAtOnce = false;
  PendingListSave scan;
  PendingListSave unsol;
};

// The scan (unsol) list of dlgp changed: saved now (saveAtOnce), or at
// SaveChangedLists. A failure of a save now is in status and logged by
// the caller.
void NoteScanListChanged(ListChanges *changes, const ServiceAddress *dlgp, StatusBlock *status);
void NoteUnsolListChanged(ListChanges *changes, const ServiceAddress *dlgp, StatusBlock *status);
// Saves each noted list once (scan, then unsol) and clears the notes.
// status: the first failure; every noted list is tried.
void SaveChangedLists(ListChanges *changes, StatusBlock *status);
// The saves so far, for the tests and the benchmarks.
ListSaveCounts ListSavesDone();

#endif
