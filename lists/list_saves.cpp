// The coalesced list saves. A batch notes the DLGP address of each list;
// every request of a store process names the same one, so one address per
// list is all a batch needs (a different address saves the earlier at once).
#include "lists/list_saves.h"

#include <cstring>

#include "lists/list_files.h"
#include "lists/list_tables.h"

namespace {

struct Pending {
  bool noted;
  ServiceAddress dlgp;
};

bool gBatchOpen = false;
Pending gScan{}, gUnsol{};
ListSaveCounts gCounts{0, 0};

void saveScan(const ServiceAddress *dlgp, StatusBlock *status) {
  saveScanList(&gScanList, &gChangeFilters, scanListFileName(dlgp), status);
  gCounts.scan++;
}

void saveUnsol(const ServiceAddress *dlgp, StatusBlock *status) {
  saveUnsolList(&gUnsolList, unsolListFileName(dlgp), status);
  gCounts.unsol++;
}

bool sameAddress(const ServiceAddress &a, const ServiceAddress *b) {
  return std::memcmp(&a, b, sizeof a) == 0;
}

void note(Pending *p, const ServiceAddress *dlgp, void (*save)(const ServiceAddress *, StatusBlock *),
          StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!gBatchOpen) {
    save(dlgp, status);
    return;
  }
  if (p->noted && !sameAddress(p->dlgp, dlgp)) save(&p->dlgp, status);
  p->noted = true;
  p->dlgp = *dlgp;
}

void saveNoted(Pending *p, void (*save)(const ServiceAddress *, StatusBlock *),
               StatusBlock *status) {
  if (!p->noted) return;
  p->noted = false;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  save(&p->dlgp, &blk);
  if (tavro_failed(&blk) && !tavro_failed(status)) *status = blk;
}

}  // namespace

void OpenListSaveBatch() { gBatchOpen = true; }

bool ListSaveBatchOpen() { return gBatchOpen; }

void NoteScanListChanged(const ServiceAddress *dlgp, StatusBlock *status) {
  note(&gScan, dlgp, saveScan, status);
}

void NoteUnsolListChanged(const ServiceAddress *dlgp, StatusBlock *status) {
  note(&gUnsol, dlgp, saveUnsol, status);
}

void SaveChangedLists(StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  saveNoted(&gScan, saveScan, status);
  saveNoted(&gUnsol, saveUnsol, status);
  gBatchOpen = false;
}

ListSaveCounts ListSavesDone() { return gCounts; }
