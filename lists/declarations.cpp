// updateScanList: a declaration with a negative frequency, or a
// cancellation, applied to the scan list, under a fault guard that logs
// where it was and what it was working on.
#include "lists/declarations.h"

#include <csetjmp>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lists/declarations_testing.h"
#include "lists/list_alloc.h"
#include "lists/list_codes.h"
#include "lists/scan_list.h"
#include "lists/tag_lists.h"
#include "platform/tavro/bytes.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with a macro, Clang through __has_feature. The feature tests sit in a
// nested #if because a preprocessor without __has_feature could not parse the calls, even behind a
// defined() on the same line.
#define GUARD_SIGNALS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define GUARD_SIGNALS 0
#endif
#endif
#ifndef GUARD_SIGNALS
// With 1 the runGuarded that installs signal handlers is built, with 0 the one that catches C++
// exceptions alone. updateGuardCatchesSignals returns the same value, so tests know which faults
// they may raise.
#define GUARD_SIGNALS 1
#endif

namespace {

// The progress marker runs through these, one step each.
const char kMarkers[] = "0abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ23456789@#$%^&()*";
// The cause logged for a C++ exception; a signal is logged by its number.
constexpr uint32_t kCauseException = 0xE0000001u;

// What the fault report shows: where the update was and what it built.
struct UpdateState {
  // Volatile, so that the step is stored before the work of that step begins and the report after
  // a jump or an exception reads the current one.
  volatile char marker;
  char *writePos;
  const char *device;
  const TavroTplItem *dataTpl;
  int32_t dataTplSize;
  int32_t replySize;
  char *replyStart;
  int32_t scanIndex;
  int32_t highest;
  TavroTplItem *requestTpl;  // freed whatever happens
};

// The arguments of updateScanList in one bundle, so that runGuarded can hand them to applyUpdate
// by reference. It owns nothing that it points to.
struct Call {
  char *request;
  ScanListTable *table;
  ChangeFilterTable *filters;
  const ServiceAddress *dlgp;
  const ServiceAddress *store;
  int32_t noTagInfo;
  char **built;
  int32_t collaborative;
  StatusBlock *status;
};

// A request as the parsers deliver it.
struct Request {
  // A first word other than 0 means that the message carries tag pairs. tagListOf tests it when
  // reading and applyUpdate when building, so both must agree on it.
  uint32_t first, second, fifth;
  int32_t listId;
  char device[32];
  int32_t tagCount;
  int32_t frequency;
  // This pointer and those to the deadbands, pairs and names are accepted by tagListOf only when
  // they lie inside the parsed message. They are good just as long as that message's buffer; the
  // device name is held here as an array of its own.
  TavroTplItem *tpl;
  TavroDeadband *deadbands;
  ServiceAddress declared;
  uint32_t *pairs;
  char *names;
};

char gFaultMarker = 0;
int gFaultKind = kUpdateFaultNone;
char *gBuilt = nullptr;  // the newest built request; the caller may read it

// Moves the marker one step and raises the test fault if this is the chosen step. Steps are
// counted along the path taken, so a letter has no fixed place in applyUpdate: 'g' is the stored
// request when an entry was found, but the data template for a new entry. At the last marker it
// stays put. Adding or removing a call shifts the letters after it.
void advance(UpdateState *st) {
  const char *p = std::strchr(kMarkers, st->marker);
  if (p && p[1]) st->marker = p[1];
  if (gFaultKind == kUpdateFaultNone || st->marker != gFaultMarker) return;
  // The raise comes back here if the signal is ignored or handled by returning; the throw below
  // then faults in its place.
  if (gFaultKind == kUpdateFaultSignal) std::raise(SIGSEGV);
  throw gFaultMarker;
}

// The cause is copied first because the copy overwrites the whole block; the code is loaded on top
// of it afterwards. With no cause the code is added to what the status already holds.
void fail(StatusBlock *status, int32_t facility, int32_t code, const StatusBlock *cause) {
  if (cause) *status = *cause;
  TAVRO_SERVER_LDBLK(facility, code, status);
}

// p .. p+len lies inside the body of a message of size bytes.
bool inBody(const char *msg, uint32_t size, const void *p, uint64_t len) {
  // The position is tested before the subtraction, so the room left cannot come out negative. A
  // pointer 10 bytes before the end passes with len 10 and fails with 11; one exactly at the end
  // passes with len 0. The 64-bit len lets callers pass a product of count and width without
  // wrapping.
  const char *c = static_cast<const char *>(p);
  return c && c >= msg + TAVRO_HDR_SIZE && c <= msg + size &&
         len <= static_cast<uint64_t>(msg + size - c);
}

// The tag list a message carries, every part checked against its size
// (the parser checks too; this code reads them on its own).
bool tagListOf(const char *msg, uint32_t size, const Request &r, bool withTemplate,
               TagList *list) {
  *list = TagList{};
  // This has to come before the cast, which would turn -1 into an enormous unsigned count.
  if (r.tagCount < 0) return false;
  uint64_t tags = static_cast<uint64_t>(r.tagCount);
  // The names of no tags take no bytes: they may start at the very end.
  if (!inBody(msg, size, r.names, tags > 0 ? 1 : 0)) return false;
  // Names are records of one width, taken from the first name and its terminator: a first name of
  // 4 characters gives width 5, and 3 tags then need 15 bytes. If no terminator is found before
  // the end, the width is one more than the room left, so the next check refuses the message.
  uint32_t width = static_cast<uint32_t>(strnlen(r.names, msg + size - r.names)) + 1;
  if (!inBody(msg, size, r.names, tags * width)) return false;
  list->count = r.tagCount;
  list->names = r.names;
  list->nameWidth = width;
  // Cancellations stop here: their list has a count, names and a width, which is what removing
  // tags needs.
  if (!withTemplate) return true;
  if (!inBody(msg, size, r.tpl, TAVRO_TPL_ITEM_SIZE)) return false;
  // Whole template items that fit between the template and the end of the message. The size
  // calculation gets this as its limit, and a template that claims to span more items is refused
  // below.
  uint32_t room = static_cast<uint32_t>((msg + size - reinterpret_cast<const char *>(r.tpl)) /
                                        TAVRO_TPL_ITEM_SIZE);
  StatusBlock blk;
  uint32_t items = 0, record = 0;
  TAVRO_DCONV_SIZE(r.tpl, room, &items, &record, &blk);
  if (tavro_failed(&blk) || items == 0 || items > room) return false;
  list->tpl = r.tpl;
  list->tplItems = items;
  list->valuesSize = record;
  if (r.first != 0) {
    if (!inBody(msg, size, r.pairs, tags * 8)) return false;
    list->pairs = r.pairs;
  }
  // A stored GET request has no deadbands of its own, so the pointer is null there; storedTagList
  // takes them from the filter instead.
  if (r.deadbands) {
    if (!inBody(msg, size, r.deadbands, tags * sizeof(TavroDeadband))) return false;
    list->deadbands = r.deadbands;
  }
  return true;
}

// The stored request of an entry, with the filter's arrays where they fit.
bool storedTagList(const ScanListEntry &e, const ChangeFilter &f, Request *r, TagList *list,
                   StatusBlock *status) {
  // The list filled in here borrows from the entry's copy and from the filter's arrays, so it must
  // not be used once either has been freed.
  StatusBlock blk;
  // The copy's own size field must not reach past the bytes it holds.
  uint32_t size = e.requestCopy && e.requestSize >= TAVRO_HDR_SIZE
                      ? TAVRO_SERVER_MSGSIZE(e.requestCopy)
                      : 0;
  if (size < TAVRO_HDR_SIZE || size > e.requestSize) {
    fail(status, TAVRO_FAC_STORE, kErrStoredRequestNotParsed, nullptr);
    return false;
  }
  TAVRO_SERVER_PARSE_GETREQ(e.requestCopy, &r->first, &r->second, &r->listId, r->device,
                            &r->fifth, &r->tagCount, &r->frequency, &r->tpl, &r->pairs,
                            &r->names, &blk);
  if (tavro_failed(&blk) || !tagListOf(e.requestCopy, size, *r, true, list)) {
    fail(status, TAVRO_FAC_STORE, kErrStoredRequestNotParsed,
         tavro_failed(&blk) ? &blk : nullptr);
    return false;
  }
  // The filter's arrays run parallel to the tags, so they are used only if both sides count the
  // same number. The last values need the same record size as well, since their layout follows the
  // data template; otherwise the list goes on without them.
  if (f.tagCount == r->tagCount && f.tagCount > 0) {
    list->deadbands = f.deadbands;
    list->statuses = f.lastStatuses;
    if (f.lastValues && f.lastValuesSize == list->valuesSize) list->values = f.lastValues;
  }
  return true;
}

// The GET request template: head words, device, the data template as an
// array of 4-member structures, optional tag pairs, the names.
TavroTplItem *requestTemplate(bool withPairs, uint32_t dataItems, int32_t tags,
                              uint64_t namesBytes, uint32_t *items) {
  *items = withPairs ? 17 : 14;
  TavroTplItem *t = static_cast<TavroTplItem *>(listAlloc(*items * sizeof(TavroTplItem)));
  if (!t) return nullptr;
  uint32_t n = 0;
  // For a structure the size field is its number of direct members, not bytes: seven head fields,
  // the data template and the names make 9, and the pairs make it 10. The members must stand in
  // the order in which applyUpdate writes the body.
  t[n++] = {TAVRO_DT_STRUCT, 0, withPairs ? 10u : 9u, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_STRING, 0, 32, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_STRUCT, 0, 4, dataItems};
  t[n++] = {TAVRO_DT_INT16, 0, 2, 1};
  t[n++] = {TAVRO_DT_INT16, 0, 2, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  if (withPairs) {
    t[n++] = {TAVRO_DT_STRUCT, 0, 2, static_cast<uint32_t>(tags)};
    t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
    t[n++] = {TAVRO_DT_INT32, 0, 4, 1};
  }
  t[n++] = {TAVRO_DT_STRING, 0, static_cast<uint32_t>(namesBytes), 1};
  return t;
}

// This and the two writers below advance writePos without testing for room. They rely on
// applyUpdate having sized the message for exactly what it writes.
void putWord(UpdateState *st, uint32_t v) {
  tavro::wr32(st->writePos, v);
  st->writePos += 4;
}

// A null source still fills its n bytes, with zeros, so that the fields after it keep their
// places. That matters when the request has pairs by its first word but the list has none.
void putBytes(UpdateState *st, const void *src, size_t n) {
  if (src)
    std::memcpy(st->writePos, src, n);
  else
    std::memset(st->writePos, 0, n);
  st->writePos += n;
}

// Items are written field by field in message form, not copied as they lie in memory; the second
// half-word goes out as 0 whatever the item holds.
void putTemplate(UpdateState *st, const TavroTplItem *items, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    tavro::wr16(st->writePos, items[i].type);
    tavro::wr16(st->writePos + 2, 0);
    tavro::wr32(st->writePos + 4, items[i].size);
    tavro::wr32(st->writePos + 8, items[i].count);
    st->writePos += TAVRO_TPL_ITEM_SIZE;
  }
}

// The entry takes the rebuilt request and the result's filter.
// Everything new is made before the old buffers go, so a failure leaves
// the entry as it was.
bool replaceEntry(const Call &c, int32_t slot, const char *msg, uint32_t size,
                  const TagList &list, uint32_t recordSize, int32_t frequency) {
  size_t tags = static_cast<size_t>(list.count);
  char *copy = static_cast<char *>(listAlloc(size));
  auto *deadbands = static_cast<TavroDeadband *>(listAlloc(tags * sizeof(TavroDeadband)));
  auto *statuses = static_cast<uint32_t *>(listAlloc(tags * 12));
  char *values = static_cast<char *>(listAlloc(recordSize));
  // A partial set is given back whole, which works because free accepts null. The entry and the
  // filter have not been touched yet.
  if (!copy || !deadbands || !statuses || !values) {
    std::free(copy);
    std::free(deadbands);
    std::free(statuses);
    std::free(values);
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrUpdateNoMemory, c.status);
    return false;
  }
  std::memcpy(copy, msg, size);
  // The list may still point into the filter arrays that are freed further down, so the copying
  // has to be done before them.
  if (list.deadbands) std::memcpy(deadbands, list.deadbands, tags * sizeof(TavroDeadband));
  if (list.statuses) std::memcpy(statuses, list.statuses, tags * 12);
  // Old and new records can differ in size, so the smaller one limits the copy: 40 bytes of old
  // values going into a 24-byte record copy 24, and 24 going into 40 also copy 24.
  if (list.values)
    std::memcpy(values, list.values, list.valuesSize < recordSize ? list.valuesSize : recordSize);

  ScanListEntry &e = c.table->entries[slot];
  ChangeFilter &f = c.filters->filters[slot];
  std::free(e.requestCopy);
  std::free(f.deadbands);
  std::free(f.lastStatuses);
  std::free(f.lastValues);
  e.requestCopy = copy;
  e.requestSize = size;
  e.frequency = frequency;
  f.deadbands = deadbands;
  f.lastStatuses = statuses;
  f.lastValues = values;
  f.lastValuesSize = recordSize;
  f.tagCount = list.count;
  // Only the table's copy gets these two addresses. The message handed to the caller keeps the
  // reply destination that applyUpdate put in it.
  TAVRO_SERVER_SET_REPDEST(copy, c.store);
  TAVRO_SERVER_SET_MSGDEST(copy, c.dlgp);
  return true;
}

// Works out one resulting tag list, builds a GET request from it and puts that into the table. An
// early return without a failure means that there was nothing to change. Later steps rely on
// earlier ones: the lists must be checked before they are combined, and the size settled before
// anything is written.
void applyUpdate(const Call &c, UpdateState *st) {
  StatusBlock *status = c.status;
  StatusBlock blk;
  char *req = c.request;

  advance(st);  // the header
  uint32_t reqSize = TAVRO_SERVER_MSGSIZE(req);
  if (reqSize < TAVRO_HDR_SIZE) return fail(status, TAVRO_FAC_STORE, kErrShortRequest, nullptr);
  uint32_t type = TAVRO_SERVER_TRANSTYPE(req);

  advance(st);  // the parse
  Request in{};
  int32_t parseCode = type == TAVRO_TT_DECL ? kErrDeclareNotParsed : kErrCancelNotParsed;
  if (type == TAVRO_TT_DECL) {
    TAVRO_SERVER_PARSE_DECLREQ(req, &in.first, &in.second, &in.listId, in.device, &in.fifth,
                               &in.tagCount, &in.frequency, &in.tpl, &in.deadbands,
                               &in.declared, &in.pairs, &in.names, &blk);
  } else if (type == TAVRO_TT_CANC) {
    int32_t unused = 0;
    TAVRO_SERVER_PARSE_CANCREQ(req, &in.first, &in.second, &in.listId, in.device, &in.fifth,
                               &in.tagCount, &unused, &in.names, &blk);
  } else {
    return fail(status, TAVRO_FAC_STORE, kErrNotDeclareOrCancel, nullptr);
  }
  if (tavro_failed(&blk)) return fail(status, TAVRO_FAC_STORE, parseCode, &blk);
  st->device = in.device;
  st->dataTpl = in.tpl;
  // No tags means nothing to add or remove, so the table stays as it is and no failure is loaded.
  if (in.tagCount == 0) return;
  TagList reqList;
  if (!tagListOf(req, reqSize, in, type == TAVRO_TT_DECL, &reqList))
    return fail(status, TAVRO_FAC_STORE, parseCode, nullptr);

  advance(st);  // the entry of the list id and source
  int32_t slot = findScanListEntry(c.table, in.listId, req, &blk);
  if (tavro_failed(&blk)) return fail(status, TAVRO_FAC_STORE, kErrScanLookupFailed, &blk);
  // Kept for the fault report, which dumps this entry. It stays at the found slot even if the
  // local slot is set to -1 later.
  st->scanIndex = slot;
  st->highest = c.table->count;

  advance(st);  // an unknown list: only a polled declaration makes an entry
  // Past this line a cancellation always has a slot, which the reading of the entry's frequency
  // further down depends on.
  if (slot < 0 && (type == TAVRO_TT_CANC || in.frequency >= 0)) return;

  advance(st);  // a declaration joins an entry only when both are polled
  // An entry at -60 accepts a declaration at -30, while one at 30 is refused. The slot is tested
  // first so that index -1 is not read.
  if (slot >= 0 && type == TAVRO_TT_DECL &&
      !(c.table->entries[slot].frequency < 0 && in.frequency < 0))
    return fail(status, TAVRO_FAC_STORE, kErrDeclarationForGetEntry, nullptr);

  advance(st);  // the declaration's frequency, or the entry's for a cancel
  int32_t frequency = type == TAVRO_TT_DECL ? in.frequency : c.table->entries[slot].frequency;

  // A new entry takes the declaration as it is.
  TagList list = reqList;
  // The list, the reply address and the head words are chosen together. They start out as the
  // declaration's and are switched to the stored request's if an entry is kept, so the built
  // message speaks for one source throughout.
  ServiceAddress replyAddr = in.declared;
  const Request *words = &in;
  Request stored{};
  if (slot >= 0) {
    advance(st);  // the entry's stored request
    const ScanListEntry &e = c.table->entries[slot];
    TagList storedList;
    // storedTagList has already loaded the status, so nothing is added here.
    if (!storedTagList(e, c.filters->filters[slot], &stored, &storedList, status)) return;
    std::memcpy(&replyAddr, e.requestCopy + TAVRO_OFF_REPDEST, sizeof replyAddr);
    words = &stored;
    st->dataTpl = stored.tpl;

    advance(st);  // tags named by the request leave the stored list
    TagList remaining;
    int32_t facility = type == TAVRO_TT_CANC ? TAVRO_FAC_STORE : TAVRO_FAC_LIST;
    int32_t kept = removeTagsFromList(&storedList, reqList.count, reqList.names,
                                      reqList.nameWidth, &remaining, &blk);
    if (kept < 0) return fail(status, facility, kErrTagsNotRemoved, &blk);
    // A cancellation that matched no stored tag changes nothing, so neither the request nor the
    // entry is rebuilt.
    if (type == TAVRO_TT_CANC && kept == storedList.count) return;
    // With A and B stored, cancelling both removes the entry and ends here. Declaring A, B and C
    // also removes it, but then goes on with slot -1 to add a new entry made from the declaration.
    if (kept == 0) {
      advance(st);  // nothing stays: the entry goes
      removeScanListEntry(c.table, c.filters, in.listId,
                          type == TAVRO_TT_CANC ? req : e.requestCopy, &blk);
      if (tavro_failed(&blk)) return fail(status, TAVRO_FAC_LIST, kErrScanEntryNotRemoved, &blk);
      if (type == TAVRO_TT_CANC) return;
      // The removed entry must not be read any more, so everything that was switched to its stored
      // request goes back to the incoming one.
      slot = -1;
      list = reqList;
      replyAddr = in.declared;
      words = &in;
      st->dataTpl = in.tpl;
    } else if (type == TAVRO_TT_CANC) {
      list = remaining;
    } else {
      advance(st);  // the declared tags follow the remaining ones
      // Redeclared tags were taken out first, so they do not appear twice. With A, B, C stored and
      // B, D declared, A and C remain and the result is A, C, B, D. If nothing was removed, the
      // stored list itself is merged.
      const TagList &old = kept == storedList.count ? storedList : remaining;
      mergeTagLists(&old, &reqList, &list, &blk);
      if (tavro_failed(&blk)) return fail(status, TAVRO_FAC_LIST, kErrTagListsNotMerged, &blk);
    }
  }

  advance(st);  // the result's data template
  uint32_t dataItems = 0, recordSize = 0;
  TAVRO_DCONV_SIZE(list.tpl, list.tplItems, &dataItems, &recordSize, &blk);
  if (tavro_failed(&blk)) return fail(status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, &blk);
  st->dataTpl = list.tpl;
  st->dataTplSize = static_cast<int32_t>(dataItems);

  advance(st);  // the request template
  bool withPairs = words->first != 0;
  uint64_t tags = static_cast<uint64_t>(list.count);
  uint64_t namesBytes = tags * list.nameWidth;
  // The names become a single string item whose size field has 32 bits, so a larger total would be
  // cut short in the template.
  if (namesBytes > UINT32_MAX)
    return fail(status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, nullptr);
  uint32_t items = 0;
  st->requestTpl = requestTemplate(withPairs, dataItems, list.count, namesBytes, &items);
  if (!st->requestTpl) return fail(status, TAVRO_FAC_STORE, kErrUpdateNoMemory, nullptr);

  advance(st);  // the header and the size
  uint32_t spanned = 0, bodySize = 0;
  TAVRO_DCONV_SIZE(st->requestTpl, items, &spanned, &bodySize, &blk);
  // The same body size worked out by hand: six words and the device make 56 bytes, then come the
  // data template, the pairs and the names. Two tags of width 10 with pairs add 16 and 20. It must
  // equal the template's own size, because the buffer is sized by the template but filled in this
  // layout.
  uint64_t expected = 6 * 4 + 32 + uint64_t{dataItems} * TAVRO_TPL_ITEM_SIZE +
                      (withPairs ? tags * 8 : 0) + namesBytes;
  if (tavro_failed(&blk) || spanned != items || bodySize != expected)
    return fail(status, TAVRO_FAC_STORE, kErrUpdateTemplateSize,
                tavro_failed(&blk) ? &blk : nullptr);
  uint64_t msgSize = TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + bodySize;
  // The size is also kept as a signed 32-bit number for the fault report, hence this limit rather
  // than the unsigned one.
  if (msgSize > INT32_MAX) return fail(status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, nullptr);

  advance(st);  // the message
  char *msg = static_cast<char *>(listAlloc(msgSize));
  if (!msg) return fail(status, TAVRO_FAC_STORE, kErrUpdateNoMemory, nullptr);
  st->replyStart = msg;
  st->replySize = static_cast<int32_t>(msgSize);
  st->writePos = msg;
  // The request's header is the starting point, so fields not set below keep its values. The type,
  // template size, message size and reply destination must be replaced, since they described the
  // request.
  std::memcpy(msg, req, TAVRO_HDR_SIZE);
  tavro::wr32(msg + TAVRO_OFF_TRANSTYPE, TAVRO_TT_GET);
  tavro::wr32(msg + TAVRO_OFF_TPLSIZE, items);
  tavro::wr32(msg + TAVRO_OFF_SIZE, static_cast<uint32_t>(msgSize));
  TAVRO_SERVER_SET_REPDEST(msg, &replyAddr);
  st->writePos = msg + TAVRO_HDR_SIZE;
  putTemplate(st, st->requestTpl, items);
  putWord(st, words->first);
  // The second head word is always 1 here; the parsed second word is not carried over.
  putWord(st, 1);
  putWord(st, static_cast<uint32_t>(words->listId));
  putBytes(st, words->device, 32);
  putWord(st, words->fifth);
  putWord(st, static_cast<uint32_t>(list.count));
  // The message carries the frequency without its sign, while the table keeps it negative: -60
  // goes out as 60. Negating in unsigned arithmetic also handles INT32_MIN, which has no positive
  // counterpart in 32 bits.
  putWord(st, frequency < 0 ? 0u - static_cast<uint32_t>(frequency)
                            : static_cast<uint32_t>(frequency));
  putTemplate(st, list.tpl, dataItems);
  if (withPairs) putBytes(st, list.pairs, tags * 8);
  putBytes(st, list.names, namesBytes);
  // The previous message is given up only once the new one is complete. A call that returns
  // earlier leaves both that buffer and the caller's pointer as they were, and the caller gets the
  // message even if the table step below fails.
  std::free(gBuilt);
  gBuilt = msg;
  *c.built = msg;

  advance(st);  // into the table: a new entry, or the entry replaced
  if (slot < 0) {
    int32_t fromScanner = 0;
    addScanListEntry(c.table, c.filters, words->listId, frequency, c.dlgp, c.store, msg,
                     &fromScanner, c.noTagInfo, list.count, list.deadbands, c.collaborative,
                     &blk);
    if (tavro_failed(&blk)) return fail(status, TAVRO_FAC_STORE, kErrScanEntryNotAdded, &blk);
  } else {
    // The result is not needed here, since replaceEntry loads its own failure into the status.
    replaceEntry(c, slot, msg, static_cast<uint32_t>(msgSize), list, recordSize, frequency);
  }
}

// ---- The fault guard ------------------------------------------------

#if GUARD_SIGNALS
thread_local sigjmp_buf *tJump = nullptr;
const int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
// One set for the whole process, while the jump target is kept per thread.
struct sigaction gSaved[3];

// Runs on the thread that faulted, so tJump tells whether that thread is inside the guard. It is
// cleared before the jump, so that a further fault is not sent back to the same place.
void onFault(int sig) {
  if (sigjmp_buf *jump = tJump) {
    tJump = nullptr;
    siglongjmp(*jump, sig);
  }
  // Not ours (another thread): the previous disposition handles it.
  for (int i = 0; i < 3; ++i)
    if (kGuardedSignals[i] == sig) sigaction(sig, &gSaved[i], nullptr);
  // The signal is blocked while its handler runs, so this one stays pending until the return and
  // then meets the restored disposition.
  std::raise(sig);
}

uint32_t runGuarded(const Call &c, UpdateState *st) {
  struct sigaction sa {};
  sa.sa_handler = onFault;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kGuardedSignals[i], &sa, &gSaved[i]);
  sigjmp_buf jump;
  // Volatile because it is a local changed after sigsetjmp, whose value after a jump would
  // otherwise be indeterminate.
  volatile uint32_t cause = 0;
  // The 1 saves the signal mask. The jump leaves the handler without returning, and without the
  // saved mask the signal would stay blocked. The jump also runs no destructors, which is why the
  // request template is freed by updateScanList.
  int sig = sigsetjmp(jump, 1);
  if (sig == 0) {
    tJump = &jump;
    try {
      applyUpdate(c, st);
    } catch (...) {
      cause = kCauseException;
    }
  } else {
    cause = static_cast<uint32_t>(sig);
  }
  // Cleared on every way out, because jump goes out of scope with this function.
  tJump = nullptr;
  for (int i = 0; i < 3; ++i) sigaction(kGuardedSignals[i], &gSaved[i], nullptr);
  return cause;
}
#else
// The sanitizer reports faults itself; only exceptions are caught here.
uint32_t runGuarded(const Call &c, UpdateState *st) {
  try {
    applyUpdate(c, st);
  } catch (...) {
    return kCauseException;
  }
  return 0;
}
#endif

// Uses a block of its own, so that logging cannot disturb the caller's status.
void debugLine(const char *text) {
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG("DEBUG", text, &blk);
}

// "%02X" per byte, a blank after every 4 bytes, 16 bytes a line.
void hexDump(const char *bytes, uint32_t size) {
  // A full line takes 32 digits, 4 blanks and the terminator, 37 characters. Five bytes 01 to 05
  // print as "01020304 05", and a size of 0 logs nothing.
  char line[64];
  for (uint32_t at = 0; at < size; at += 16) {
    size_t len = 0;
    for (uint32_t i = at; i < size && i < at + 16; ++i) {
      len += std::snprintf(line + len, sizeof line - len, "%02X",
                           static_cast<unsigned char>(bytes[i]));
      if ((i - at) % 4 == 3) line[len++] = ' ';
      line[len] = '\0';
    }
    debugLine(line);
  }
}

// Returns the caller's buffer so that it can stand in an argument list. Pointers printed by one
// call need separate buffers, since they are all formatted before the line is.
const char *pointerText(const void *p, char *buf, size_t size) {
  std::snprintf(buf, size, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

void reportFault(const UpdateState &st, uint32_t cause, char *request,
                 const ScanListTable *table) {
  char text[1024], a[24], b[24], d[24];
  std::snprintf(text, sizeof text,
                "try/catch clause: exception thrown in updateScanList at location %c, cause %08X",
                st.marker, cause);
  debugLine(text);
  // The pointers are printed as addresses and not followed: the device name lay in applyUpdate's
  // frame, which is gone by now.
  std::snprintf(text, sizeof text, "msg=%s, device=%s, pDataTemplate=%s, dataTplSize=%d",
                pointerText(st.writePos, a, sizeof a), pointerText(st.device, b, sizeof b),
                pointerText(st.dataTpl, d, sizeof d), st.dataTplSize);
  debugLine(text);
  uint32_t requestSize = TAVRO_SERVER_MSGSIZE(request);
  std::snprintf(text, sizeof text, "reply size=%d, start=%s, source=%s, source size=%d",
                st.replySize, pointerText(st.replyStart, a, sizeof a),
                pointerText(request, b, sizeof b), static_cast<int>(requestSize));
  debugLine(text);
  std::snprintf(text, sizeof text, "scanFileIndex= %ld, highestScanEntry= %ld",
                static_cast<long>(st.scanIndex), static_cast<long>(st.highest));
  debugLine(text);
  debugLine("Message dump:");
  hexDump(request, requestSize);
  if (st.scanIndex >= 0 && table) {
    const ScanListEntry &e = table->entries[st.scanIndex];
    // The update may have removed the entry before it faulted, so its state is looked at again
    // before the dump.
    if (e.inUse && e.requestCopy) {
      debugLine("ScanList Msg Dump:");
      hexDump(e.requestCopy, e.requestSize);
    }
  }
}

}  // namespace

// The setting holds for all later calls until it is changed. With marker 'c' the fault comes just
// before the entry is looked up.
void setUpdateScanListFault(char marker, int kind) {
  gFaultMarker = marker;
  gFaultKind = kind;
}

int updateGuardCatchesSignals() { return GUARD_SIGNALS; }

void updateScanList(char *request, ScanListTable *table, ChangeFilterTable *filters,
                    const ServiceAddress *dlgp, const ServiceAddress *store,
                    int32_t noTagInfo, char **builtRequest, int32_t collaborative,
                    StatusBlock *status) {
  // Without a status there is nowhere to report to, and without the other two there is nothing to
  // read or no place for the result, so the call ends silently.
  if (!request || !builtRequest || !status) return;
  TAVRO_SERVER_INITBLK(status);
  if (!table || !filters || !dlgp || !store) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  // Lives outside the guarded call, so its contents outlast a jump or an exception and can be
  // reported and cleaned up here.
  UpdateState st{};
  st.marker = kMarkers[0];
  st.scanIndex = -1;
  Call call{request, table, filters, dlgp, store, noTagInfo, builtRequest, collaborative, status};
  uint32_t cause = runGuarded(call, &st);
  // A fault goes to the log alone; the status keeps what was loaded before it.
  if (cause != 0) reportFault(st, cause, request, table);
  std::free(st.requestTpl);
}
