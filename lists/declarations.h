// Declarations with a negative frequency and cancellations applied to the
// scan list.
#ifndef LISTS_DECLARATIONS_H
#define LISTS_DECLARATIONS_H

#include <cstdint>

#include "lists/list_tables.h"

// *builtRequest receives the GET request built for the entry; the buffer
// belongs to this module and stays valid until the next call.
void updateScanList(char *request, ScanListTable *table, ChangeFilterTable *filters,
                    const ServiceAddress *dlgp, const ServiceAddress *store,
                    int32_t noTagInfo, char **builtRequest, int32_t collaborative,
                    StatusBlock *status);

#endif
