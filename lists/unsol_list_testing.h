// What tests ask of the unsol list and the process never does.
#ifndef LISTS_UNSOL_LIST_TESTING_H
#define LISTS_UNSOL_LIST_TESTING_H

#include <cstdint>

#include "lists/unsol_list.h"

// First entry in use, in slot order, below SearchBound(count), whose list id is
// listId or -listId and whose requesting source is the message's; -1:
// none.
int32_t findUnsolListEntry(const UnsolListTable *table, int32_t listId, char *message);

#endif
