// The scan list table and its find, add and remove operations.
#include "lists/scan_list.h"

#include <cassert>
#include <cstring>

#include "lists/list_alloc.h"
#include "lists/list_change_log.h"
#include "lists/list_codes.h"
#include "lists/list_index.h"
#include "lists/service_address.h"

ScanListTable gScanList;
// Runs parallel to gScanList: filters[i] holds the deadbands and last values of entries[i], so an
// add or a remove has to change both tables at the same slot.
ChangeFilterTable gChangeFilters;

namespace {

// Any nonzero inUse counts here. Ids compare up to their sign and nodes up to the first ".", so id
// 7 from HW.5826 and id -7 from HW are one entry when the service names agree.
bool matches(const ScanListEntry &e, int32_t listId, const ServiceAddress *source) {
  return e.inUse && sameListId(e.listId, listId) && sameServiceAddress(&e.reqSource, source);
}

// The first entry of the list id and source below bound, by the index.
int32_t indexedMatch(const ScanListTable *table, int32_t listId, const ServiceAddress *source,
                     int32_t bound) {
  int32_t found = firstSlotOf(scanListIndex(table), requestListKey(listId, source), bound,
                              [&](int32_t i) { return matches(table->entries[i], listId, source); });
#ifndef NDEBUG
  // Debug builds repeat the search slot by slot. A mismatch points to a slot that changed without
  // noteScanListSlot or reindexScanList.
  int32_t linear = -1;
  for (int32_t i = 0; i < bound && linear < 0; ++i)
    if (matches(table->entries[i], listId, source)) linear = i;
  assert(found == linear);
#endif
  return found;
}

// The filter arrays of a polled declaration, made before anything is freed
// so that a failure leaves the slot as it was.
bool makeFilter(char *request, int32_t tagCount, const TavroDeadband *deadbands,
                ChangeFilter *out, StatusBlock *status) {
  *out = ChangeFilter{};
  // No deadbands or no tags is a success with an empty filter: such an entry has nothing to
  // compare replies against.
  if (!deadbands || tagCount < 1) return true;
  // Library errors land in this local block; the caller's status gets the list's own code instead.
  StatusBlock blk;
  TavroTplItem *tpl = nullptr;
  TAVRO_SERVER_PARSE_GETREQ(request, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &tpl, nullptr, nullptr, &blk);
  if (tavro_failed(&blk) || !tpl) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFilterRequestTemplate, status);
    return false;
  }
  char *end = request + TAVRO_SERVER_MSGSIZE(request);
  // Bounds the template by the bytes left between its first item and the end of the message, so
  // that sizing it is not told of items beyond the request.
  uint32_t maxItems =
      static_cast<uint32_t>((end - reinterpret_cast<char *>(tpl)) / TAVRO_TPL_ITEM_SIZE);
  uint32_t items = 0, recordSize = 0;
  TAVRO_DCONV_SIZE(tpl, maxItems, &items, &recordSize, &blk);
  if (tavro_failed(&blk)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFilterRequestTemplateSize, status);
    return false;
  }
  size_t tags = static_cast<size_t>(tagCount);
  // Deadbands and statuses are sized per tag, three status words each (5 tags take 15 words),
  // while lastValues is one record whose size comes from the template.
  out->deadbands = static_cast<TavroDeadband *>(listAlloc(tags * sizeof(TavroDeadband)));
  out->lastStatuses = static_cast<uint32_t *>(listAlloc(tags * 3 * sizeof(uint32_t)));
  out->lastValues = static_cast<char *>(listAlloc(recordSize));
  if (!out->deadbands || !out->lastStatuses || !out->lastValues) {
    // Frees whichever of the three arrays were obtained, the null ones being harmless to free, and
    // leaves *out empty.
    clearChangeFilter(out);
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrNoMemory, status);
    return false;
  }
  std::memcpy(out->deadbands, deadbands, tags * sizeof(TavroDeadband));
  out->tagCount = tagCount;
  out->lastValuesSize = recordSize;
  return true;
}

}  // namespace

// The pointers must be null or owned by this filter. Zeroing them afterwards makes a second call
// harmless.
void clearChangeFilter(ChangeFilter *filter) {
  if (!filter) return;
  std::free(filter->deadbands);
  std::free(filter->lastStatuses);
  std::free(filter->lastValues);
  *filter = ChangeFilter{};
}

// Forgets what the slots held without freeing request copies or filter arrays, so it belongs
// before the first add. The index is rebuilt after the inUse flags change because lookups go
// through it.
void clearScanList(ScanListTable *table, ChangeFilterTable *filters) {
  if (table) {
    table->count = 0;
    for (ScanListEntry &e : table->entries) e.inUse = 0;
    reindexScanList(table);
  }
  if (filters)
    for (ChangeFilter &f : filters->filters) f = ChangeFilter{};
}

// Returns -1 both for a null argument, which loads kErrArgument, and for no match, which loads no
// error.
int32_t findScanListEntry(ScanListTable *table, int32_t listId, char *request,
                          StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!table || !request) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return -1;
  }
  return indexedMatch(table, listId, TAVRO_SERVER_REQSRC(request), SearchBound(table->count));
}

int32_t findCountedScanEntry(const ScanListTable *table, int32_t listId,
                             const ServiceAddress *source) {
  if (!table || !source) return -1;
  int32_t bound = CountedBound(table->count);
  int32_t found = firstSlotOf(scanListIndex(table), requestListKey(listId, source), bound,
                              [&](int32_t i) {
                                // The test for exactly 1 sits inside the predicate, so an entry
                                // with another nonzero inUse is passed over and the search goes on
                                // to later slots.
                                const ScanListEntry &e = table->entries[i];
                                return e.inUse == 1 && matches(e, listId, source);
                              });
#ifndef NDEBUG
  int32_t linear = -1;
  for (int32_t i = 0; i < bound && linear < 0; ++i)
    if (table->entries[i].inUse == 1 && matches(table->entries[i], listId, source)) linear = i;
  assert(found == linear);
#endif
  return found;
}

// Replaces the entry of the same id and source, else takes the lowest free slot, else grows the
// count. The slot gets its own copy of the request, whose addresses are then rewritten, and a
// filter built from that copy. Returns -1 when no slot was chosen.
int32_t addScanListEntry(ScanListTable *table, ChangeFilterTable *filters, int32_t listId,
                         int32_t frequency, const ServiceAddress *dlgp,
                         const ServiceAddress *store, char *request, int32_t *fromScanner,
                         int32_t noTagInfo, int32_t tagCount, const TavroDeadband *deadbands,
                         int32_t collaborative, StatusBlock *status) {
  (void)noTagInfo;  // accepted; the entry does not depend on it
  TAVRO_SERVER_INITBLK(status);
  if (!table || !filters || !dlgp || !store || !request || !fromScanner) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return -1;
  }
  uint32_t size = TAVRO_SERVER_MSGSIZE(request);
  if (size < TAVRO_HDR_SIZE) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrShortRequest, status);
    logScanListChange(table, -1, kListOpUpdate, nullptr, status);
    return -1;
  }

  const ServiceAddress *source = TAVRO_SERVER_REQSRC(request);
  int32_t bound = SearchBound(table->count);
  int32_t match = indexedMatch(table, listId, source, bound);
  int32_t freeSlot = match >= 0 ? -1 : scanListIndex(table).firstFree(bound);
  // A scanner request without an entry is treated as a new one: clearing the caller's flag makes
  // the code below save its reply destination, and the caller's own message, not just the stored
  // copy, is redirected to dlgp.
  if (match < 0 && *fromScanner == 1) {
    *fromScanner = 0;
    TAVRO_SERVER_SET_MSGDEST(request, dlgp);
  }
  int32_t slot = match >= 0 ? match : freeSlot;
  if (slot < 0) {
    // No free slot: the count grows to take the next one, unless it may
    // not; a full table refuses the add rather than overwrite a slot.
    if (!CountMayGrow(table->count)) {
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrScanListFull, status);
      logScanListChange(table, -1, kListOpUpdate, nullptr, status);
      return -1;
    }
    slot = table->count++;
  }
  // A slot can be found while the count is still 0. The count must then cover it, or
  // findCountedScanEntry would miss the entry: slot 0 gives a count of 1.
  if (table->count == 0) table->count = slot + 1;

  // Everything new is made first; the old entry is freed only once the
  // replacement is complete, so a failure leaves it untouched.
  char *copy = static_cast<char *>(listAlloc(size));
  ChangeFilter filter{};
  if (!copy) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrNoMemory, status);
  } else {
    std::memcpy(copy, request, size);
    if (!makeFilter(copy, tagCount, deadbands, &filter, status)) {
      std::free(copy);
      copy = nullptr;
    }
  }
  if (!copy) {
    logScanListChange(table, slot, kListOpUpdate, nullptr, status);
    // The slot number is returned on this failure too, so the caller has to read status to learn
    // that nothing was stored.
    return slot;
  }

  ScanListEntry &e = table->entries[slot];
  ChangeFilter &f = filters->filters[slot];
  // A free slot may still hold a stale pointer, since clearScanList resets only inUse; the copy is
  // owned only while the slot is in use.
  if (e.inUse) std::free(e.requestCopy);
  clearChangeFilter(&f);
  // The arrays pass to the slot here, and clearChangeFilter on that slot frees them later.
  f = filter;
  e.requestCopy = copy;
  e.requestSize = size;
  e.listId = listId;
  e.frequency = frequency;
  e.inUse = 1;
  e.scanWord1 = 0;
  e.scanWord2 = 0;
  e.reservedWord = 0;
  e.reserved = nullptr;
  e.collaborative = collaborative;
  // The flag is still 1 only when a match was found; the replaced entry then keeps the replyDest
  // saved earlier.
  if (*fromScanner == 0) {
    const ServiceAddress *replyDest = TAVRO_SERVER_REPDEST(request);
    if (replyDest) e.replyDest = *replyDest;
  }
  e.reqSource = *source;
  // Comes after inUse, listId and reqSource are set, because lookups find the slot by id and
  // source.
  noteScanListSlot(table, slot);
  // Replies to the stored request go to store, while e.replyDest keeps the destination the request
  // came with.
  TAVRO_SERVER_SET_REPDEST(copy, store);
  TAVRO_SERVER_SET_MSGDEST(copy, dlgp);
  logScanListChange(table, slot, kListOpUpdate, nullptr, status);
  return slot;
}

void removeScanListEntry(ScanListTable *table, ChangeFilterTable *filters, int32_t listId,
                         char *request, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!table || !filters || !request) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  const ServiceAddress *source = TAVRO_SERVER_REQSRC(request);
  int32_t bound = SearchBound(table->count);
  int32_t found = indexedMatch(table, listId, source, bound);
  // Counted before the slot is freed, so 1 means that the entry being removed is the last one.
  int32_t inUse = scanListIndex(table).liveBelow(bound);
  if (found < 0) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrScanEntryNotFound, status);
    return;
  }
  // Logged while the entry still holds its data and its request copy.
  logScanListChange(table, found, kListOpRemove, nullptr, nullptr);
  ScanListEntry &e = table->entries[found];
  std::free(e.requestCopy);
  e.requestCopy = nullptr;
  e.requestSize = 0;
  e.inUse = 0;
  noteScanListSlot(table, found);
  clearChangeFilter(&filters->filters[found]);
  if (table->count == 0) return;
  // The count drops by one at most, unless the list becomes empty. With slots 0 to 2 in use,
  // removing 1 leaves 3, removing 2 then gives 2, and removing 0 gives 0.
  if (inUse == 1)
    table->count = 0;
  else if (found == table->count - 1)
    --table->count;
}
