// The list files: load and save of the scan, unsol and store lists.
// (Filled in step by step; a missing file loads as specified.)
#include "lists/list_files.h"

#include <cstdio>

#include "platform/tavro/settings.h"

namespace {

const char *buildName(char *buf, size_t size, const char *format, const ServiceAddress *dlgp) {
  if (dlgp == nullptr) return nullptr;
  std::string dir = tavro::data_dir();
  int n = snprintf(buf, size, format, dir.c_str(), dlgp->service);
  if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
  return buf;
}

}  // namespace

const char *scanListFileName(const ServiceAddress *dlgp) {
  static char buf[1032];
  return buildName(buf, sizeof buf, "%sTAVRO_SCAN_LIST.%s", dlgp);
}
const char *unsolListFileName(const ServiceAddress *dlgp) {
  static char buf[1032];
  return buildName(buf, sizeof buf, "%sTAVRO_UNSOL_LIST.%s", dlgp);
}
const char *storeListFileName(const ServiceAddress *dlgp) {
  static char buf[1032];
  return buildName(buf, sizeof buf, "%sTAVRO_STORE_LIST.%s", dlgp);
}

void loadScanList(ScanListTable *table, ChangeFilterTable *, const char *, int32_t,
                  StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  table->count = 0;
}
void loadUnsolList(UnsolListTable *table, const char *, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  table->count = 0;
}
void loadStoreList(StoreListTable *table, const char *, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  table->count = 0;
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, 13050, status);
}
void saveScanList(ScanListTable *, ChangeFilterTable *, const char *, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
}
void saveUnsolList(UnsolListTable *, const char *, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
}
void saveStoreList(StoreListTable *, const char *, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
}
