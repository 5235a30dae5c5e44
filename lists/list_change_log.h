// The list change log: one diagnostic record per change, load or save of a
// list; a table of the list's entries, or the error.
#ifndef LISTS_LIST_CHANGE_LOG_H
#define LISTS_LIST_CHANGE_LOG_H

#include <cstdint>

#include "lists/list_tables.h"

enum ListOperation : int32_t {
  kListOpUpdate = 1,
  kListOpRemove = 2,
  kListOpLoad = 3,
  kListOpSave = 4,
  kListOpRemoveFile = 5
};

// slot -1: none; fileName and status may be null.
void logScanListChange(const ScanListTable *table, int32_t slot, int32_t op,
                       const char *fileName, const StatusBlock *status);
void logUnsolListChange(const UnsolListTable *table, int32_t slot, int32_t op,
                        const char *fileName, const StatusBlock *status);
void logStoreListChange(const StoreListTable *table, int32_t slot, int32_t op,
                        const char *fileName, const StatusBlock *status);

#endif
