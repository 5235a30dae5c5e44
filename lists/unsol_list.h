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

// The first entry in use below SearchBound(count) of the list id (up to
// its sign) and source; -1 when none.
int32_t findUnsolEntryOfSource(const UnsolListTable *table, int32_t listId,
                               const ServiceAddress *source);
// The lookup of a reply: the entry of the list id and source whose inUse
// is 1, below the count only (an empty list finds nothing); -1 when none.
int32_t findCountedUnsolEntry(const UnsolListTable *table, int32_t listId,
                              const ServiceAddress *source);

#endif
