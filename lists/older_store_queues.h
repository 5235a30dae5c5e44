// Store queues that an older version made for dotted nodes. It wrote the
// node in full with its dots as "_" (TAVRO_STORE_HW_5826.SVC for
// HW.5826/SVC); the node is now cut at its first "." as the transport
// cuts it (TAVRO_STORE_HW.SVC), so after an upgrade the older queue would
// stay on disk unread. At start-up, before the queues are opened, a store
// list entry of a dotted node takes its older queue over (a rename, with a
// log line) when the older queue exists, no other entry owns or could own
// that name, and the entry's own queue does not exist yet; otherwise the
// older queue is left as it is and a log line says what the operator can
// do. docs/queues.md.
#ifndef LISTS_OLDER_STORE_QUEUES_H
#define LISTS_OLDER_STORE_QUEUES_H

#include <cstdint>
#include <string>

#include "lists/list_tables.h"

// The older store file name of entry e: its FileName with the node written
// in full, dots as "_"; "" when the node has no "." (the names agree).
std::string OlderStoreFileName(const StoreListEntry &e);

// Takes over or reports the older queue of every entry of table; returns
// how many were taken over. Called before any queue of the table is
// opened (nothing holds the directories yet).
int32_t AdoptOlderStoreQueues(const StoreListTable *table);

#endif
