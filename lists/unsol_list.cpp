// The unsol list table: entries are added or replaced, never removed while
// the program runs.
#include "lists/unsol_list.h"
#include "lists/unsol_list_testing.h"

#include <cassert>
#include <cstring>

#include "lists/list_change_log.h"
#include "lists/list_codes.h"
#include "lists/list_index.h"
#include "lists/service_address.h"

UnsolListTable gUnsolList;

namespace {

// Accepts any nonzero inUse; callers that need exactly 1 ask for it through counted in
// indexedMatch.
bool matches(const UnsolListEntry &e, int32_t listId, const ServiceAddress *source) {
  return e.inUse && sameListId(e.listId, listId) && sameServiceAddress(&e.reqSource, source);
}

// The first entry of the list id and source below bound, by the index;
// counted: inUse must be 1.
int32_t indexedMatch(const UnsolListTable *table, int32_t listId, const ServiceAddress *source,
                     int32_t bound, bool counted) {
  // One predicate serves both the index lookup and the debug search, so the two cannot differ in
  // what they accept.
  auto accepts = [&](int32_t i) {
    const UnsolListEntry &e = table->entries[i];
    return (!counted || e.inUse == 1) && matches(e, listId, source);
  };
  int32_t found = firstSlotOf(unsolListIndex(table), requestListKey(listId, source), bound,
                              accepts);
#ifndef NDEBUG
  // Debug builds check the index against a plain scan, which exposes a slot changed without
  // noteUnsolListSlot.
  int32_t linear = -1;
  for (int32_t i = 0; i < bound && linear < 0; ++i)
    if (accepts(i)) linear = i;
  assert(found == linear);
#endif
  return found;
}

}  // namespace

// Resets whole entries, not just their inUse flags, then rebuilds the index to agree with the
// emptied table.
void clearUnsolList(UnsolListTable *table) {
  if (!table) return;
  table->count = 0;
  for (UnsolListEntry &e : table->entries) e = UnsolListEntry{};
  reindexUnsolList(table);
}

// Replaces the entry of the same id and source in place, so repeating a declaration takes no
// second slot. The requesting source comes from the message and the declared address from the
// caller. Nothing is returned: a null argument or a full table shows only in status.
void addUnsolListEntry(UnsolListTable *table, int32_t listId, const ServiceAddress *dlgp,
                       const ServiceAddress *declared, char *request, int32_t collaborative,
                       StatusBlock *status) {
  (void)dlgp;  // accepted; the entry does not depend on it
  TAVRO_SERVER_INITBLK(status);
  if (!table || !declared || !request) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  const ServiceAddress *source = TAVRO_SERVER_REQSRC(request);
  int32_t bound = SearchBound(table->count);
  int32_t slot = indexedMatch(table, listId, source, bound, false);
  // A free slot below the bound is used before the count may grow.
  if (slot < 0) slot = unsolListIndex(table).firstFree(bound);
  if (slot < 0) {
    // A full table refuses the add rather than overwrite a slot.
    if (!CountMayGrow(table->count)) {
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrUnsolListFull, status);
      logUnsolListChange(table, -1, kListOpUpdate, nullptr, status);
      return;
    }
    slot = table->count++;
  }
  // A slot found while the count is 0 must be covered by it, or findCountedUnsolEntry would not
  // see the entry; slot 2 gives a count of 3.
  if (table->count == 0) table->count = slot + 1;

  UnsolListEntry &e = table->entries[slot];
  e.listId = listId;
  e.inUse = 1;
  e.collaborative = collaborative;
  e.declared = *declared;
  e.reqSource = *source;
  // Follows the writes to listId, inUse and reqSource, by which lookups find the slot.
  noteUnsolListSlot(table, slot);
  logUnsolListChange(table, slot, kListOpUpdate, nullptr, status);
}

int32_t findUnsolListEntry(const UnsolListTable *table, int32_t listId, char *message) {
  if (!table || !message) return -1;
  return findUnsolEntryOfSource(table, listId, TAVRO_SERVER_REQSRC(message));
}

int32_t findUnsolEntryOfSource(const UnsolListTable *table, int32_t listId,
                               const ServiceAddress *source) {
  if (!table || !source) return -1;
  return indexedMatch(table, listId, source, SearchBound(table->count), false);
}

// Differs from findUnsolEntryOfSource in two ways: the bound is the strict count, and inUse must
// be exactly 1.
int32_t findCountedUnsolEntry(const UnsolListTable *table, int32_t listId,
                              const ServiceAddress *source) {
  if (!table || !source) return -1;
  return indexedMatch(table, listId, source, CountedBound(table->count), true);
}
