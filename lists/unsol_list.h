// The unsol list: one entry per declaration that the DLGP service answers
// itself (frequency zero or more).
#ifndef LISTS_UNSOL_LIST_H
#define LISTS_UNSOL_LIST_H

#include <cstdint>

#include "lists/list_tables.h"

void clearUnsolList(UnsolListTable *table);
void addUnsolListEntry(UnsolListTable *table, int32_t listId, const ServiceAddress *dlgp,
                       const ServiceAddress *declared, char *request, int32_t collaborative,
                       StatusBlock *status);

#endif
