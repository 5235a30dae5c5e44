// The coalesced list saves. A unit of work notes the DLGP address of each
// list; every request of a store process names the same one, so one
// address per list is all it needs (a different address saves the earlier
// at once).
#include "lists/list_saves.h"

#include <atomic>
#include <cstring>

#include "lists/list_files.h"
#include "lists/list_tables.h"

namespace {

// Counted by whichever thread saves; read by tests and benchmarks.
std::atomic<int64_t> gScanSaves{0}, gUnsolSaves{0};

void saveScan(const ServiceAddress *dlgp, StatusBlock *status) {
  saveScanList(&gScanList, &gChangeFilters, scanListFileName(dlgp), status);
  gScanSaves.fetch_add(1, std::memory_order_relaxed);
}

void saveUnsol(const ServiceAddress *dlgp, StatusBlock *status) {
  saveUnsolList(&gUnsolList, unsolListFileName(dlgp), status);
  gUnsolSaves.fetch_add(1, std::memory_order_relaxed);
}

bool sameAddress(const ServiceAddress &a, const ServiceAddress *b) {
  return std::memcmp(&a, b, sizeof a) == 0;
}

void note(bool atOnce, PendingListSave *p, const ServiceAddress *dlgp,
          void (*save)(const ServiceAddress *, StatusBlock *), StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (atOnce) {
    save(dlgp, status);
    return;
  }
  if (p->noted && !sameAddress(p->dlgp, dlgp)) save(&p->dlgp, status);
  p->noted = true;
  p->dlgp = *dlgp;
}

void saveNoted(PendingListSave *p, void (*save)(const ServiceAddress *, StatusBlock *),
               StatusBlock *status) {
  if (!p->noted) return;
  p->noted = false;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  save(&p->dlgp, &blk);
  if (tavro_failed(&blk) && !tavro_failed(status)) *status = blk;
}

}  // namespace

void NoteScanListChanged(ListChanges *changes, const ServiceAddress *dlgp, StatusBlock *status) {
  note(changes->saveAtOnce, &changes->scan, dlgp, saveScan, status);
}

void NoteUnsolListChanged(ListChanges *changes, const ServiceAddress *dlgp, StatusBlock *status) {
  note(changes->saveAtOnce, &changes->unsol, dlgp, saveUnsol, status);
}

void SaveChangedLists(ListChanges *changes, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  saveNoted(&changes->scan, saveScan, status);
  saveNoted(&changes->unsol, saveUnsol, status);
}

ListSaveCounts ListSavesDone() {
  return ListSaveCounts{gScanSaves.load(std::memory_order_relaxed),
                        gUnsolSaves.load(std::memory_order_relaxed)};
}
