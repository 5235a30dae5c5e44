// The list files: how the scan, unsol and store lists survive a restart.
// The byte layout is in lists/list_file_format.h; what a load keeps, in
// docs/lists.md.
#ifndef LISTS_LIST_FILES_H
#define LISTS_LIST_FILES_H

#include <cstdint>

#include "lists/list_tables.h"

// "<data dir>TAVRO_SCAN_LIST.<dlgp service>" and its siblings, built into a
// buffer that the next call of the same function replaces. Null when the
// name does not fit.
const char *scanListFileName(const ServiceAddress *dlgp);
const char *unsolListFileName(const ServiceAddress *dlgp);
const char *storeListFileName(const ServiceAddress *dlgp);

// The longest name a list save writes for the DLGP service: the temporary
// name of its longest list file, which a save writes and renames over it.
// A load opens only the list file names, shorter by the temporary mark, so
// a directory that loads need not save: start-up checks this name. In a
// buffer that the next call replaces; null when a name cannot be built.
const char *longestListSaveName(const ServiceAddress *dlgp);

void loadScanList(ScanListTable *table, ChangeFilterTable *filters, const char *fileName,
                  int32_t noTagInfo, StatusBlock *status);
void loadUnsolList(UnsolListTable *table, const char *fileName, StatusBlock *status);
// A record whose destination cannot make a store file name is skipped
// with a log line naming its slot in the file and its destination; the
// others fill slots 0 upwards and the count is the number kept.
void loadStoreList(StoreListTable *table, const char *fileName, StatusBlock *status);

void saveScanList(ScanListTable *table, ChangeFilterTable *filters, const char *fileName,
                  StatusBlock *status);
void saveUnsolList(UnsolListTable *table, const char *fileName, StatusBlock *status);
void saveStoreList(StoreListTable *table, const char *fileName, StatusBlock *status);

#endif
