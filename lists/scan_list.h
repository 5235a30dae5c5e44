// The scan list: one entry per periodic request (GET) or polled
// declaration (UNSOL, negative frequency), keyed by list id (up to its
// sign) and requesting source.
#ifndef LISTS_SCAN_LIST_H
#define LISTS_SCAN_LIST_H

#include <cstdint>

#include "lists/list_tables.h"

// Start-up: every slot free, every filter cleared, count 0.
void clearScanList(ScanListTable *table, ChangeFilterTable *filters);
// Frees a filter's arrays and zeroes it.
void clearChangeFilter(ChangeFilter *filter);

int32_t findScanListEntry(ScanListTable *table, int32_t listId, char *request,
                          StatusBlock *status);
// The lookup of a reply: the entry of the list id and source whose inUse
// is 1, below the count only (an empty list finds nothing); -1 when none.
int32_t findCountedScanEntry(const ScanListTable *table, int32_t listId,
                             const ServiceAddress *source);
int32_t addScanListEntry(ScanListTable *table, ChangeFilterTable *filters, int32_t listId,
                         int32_t frequency, const ServiceAddress *dlgp,
                         const ServiceAddress *store, char *request, int32_t *fromScanner,
                         int32_t noTagInfo, int32_t tagCount, const TavroDeadband *deadbands,
                         int32_t collaborative, StatusBlock *status);
void removeScanListEntry(ScanListTable *table, ChangeFilterTable *filters, int32_t listId,
                         char *request, StatusBlock *status);

#endif
