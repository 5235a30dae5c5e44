// Feeds the input, as a list file, to the scan, unsol and store list
// loads; a load may fail but must never read or write out of bounds, and a
// failed load must leave no entry behind.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/base_codes.h"
#include "base/process.h"
#include "fuzz/scratch_dir.h"
#include "lists/list_codes.h"
#include "lists/list_files.h"
#include "lists/scan_list.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "platform/tavro/settings.h"
#include "queues/queue_codes.h"

namespace {

struct Tables {
  ScanListTable scan;
  ChangeFilterTable filters;
  UnsolListTable unsol;
  StoreListTable store;
};

std::string gDir;
Tables *gTables = nullptr;

void setUp() {
  RegisterListCodeTexts();
  RegisterQueueCodeTexts();
  RegisterBaseCodeTexts();
  gDir = ScratchDir("fuzz_lists") + "/";
  setenv("TAVRO_DATA_DIR", gDir.c_str(), 1);
  setenv("TAVRO_LOG_DIR", (gDir + "log").c_str(), 1);
  tavro::reload_settings();
  SetDefaultProcessSettings("FUZZ", "node1");
  gTables = new Tables();  // value-initialised: every slot free
}

void releaseScan(Tables *t) {
  for (ScanListEntry &e : t->scan.entries) {
    free(e.requestCopy);
    e.requestCopy = nullptr;
  }
  for (ChangeFilter &f : t->filters.filters) clearChangeFilter(&f);
  clearScanList(&t->scan, &t->filters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (gTables == nullptr) setUp();
  std::string name = gDir + "TAVRO_SCAN_LIST.FUZZ";
  FILE *f = fopen(name.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  StatusBlock st;
  loadScanList(&gTables->scan, &gTables->filters, name.c_str(), 0, &st);
  if (tavro_failed(&st) && gTables->scan.count == 0 && gTables->scan.entries[0].inUse) abort();
  releaseScan(gTables);
  loadUnsolList(&gTables->unsol, name.c_str(), &st);
  if (tavro_failed(&st) && gTables->unsol.entries[0].inUse) abort();
  clearUnsolList(&gTables->unsol);
  loadStoreList(&gTables->store, name.c_str(), &st);
  if (tavro_failed(&st) && gTables->store.entries[0].existsInList) abort();
  clearStoreList(&gTables->store);
  return 0;
}
