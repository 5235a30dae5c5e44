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

// The letters of the fault report's location, in the order the steps run:
// step n is written as kMarkers[n]. Log readers know the order, so a new
// step takes an unused letter in its place and the others keep theirs.
const char kMarkers[] = "0abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ23456789@#$%^&()*";
static_assert(static_cast<size_t>(UpdateStep::kTable) < sizeof kMarkers - 1);
// The cause logged for a C++ exception; a signal is logged by its number.
constexpr uint32_t kCauseException = 0xE0000001u;

// What the fault report shows: where the update was and what it built.
// It outlives a fault (the guard jumps out of the phases), so it also
// carries the update's result, the request built, to updateScanList.
struct UpdateState {
  volatile UpdateStep step;  // the step under way
  char *writePos;
  const char *device;
  const TavroTplItem *dataTpl;
  int32_t dataTplSize;
  int32_t replySize;
  char *replyStart;  // the GET request built; null until the message step
  int32_t scanIndex;
  int32_t highest;
  TavroTplItem *requestTpl;  // freed whatever happens
};

struct Call {
  char *request;
  ScanListTable *table;
  ChangeFilterTable *filters;
  const ServiceAddress *dlgp;
  const ServiceAddress *store;
  int32_t noTagInfo;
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

UpdateStep gFaultStep = UpdateStep::kStart;
int gFaultKind = kUpdateFaultNone;
// The newest request built, owned here until the next update; only
// updateScanList hands it over.
char *gBuilt = nullptr;

void advance(UpdateState *st, UpdateStep step) {
  st->step = step;
  if (gFaultKind == kUpdateFaultNone || step != gFaultStep) return;
  if (gFaultKind == kUpdateFaultSignal) std::raise(SIGSEGV);
  throw step;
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

// One update as it goes through its phases: what the request says, the
// entry it meets, and the request built from both.
struct Work {
  uint32_t reqSize = 0;
  uint32_t type = 0;
  Request in{};
  TagList reqList{};
  int32_t slot = -1;      // the entry of the list id and source; -1: none
  int32_t frequency = 0;  // of the result
  TagList list{};         // the result's tags
  ServiceAddress replyAddr{};
  const Request *words = nullptr;  // the head words of the result
  Request stored{};
  uint32_t dataItems = 0, recordSize = 0;
  bool withPairs = false;
  uint32_t items = 0;  // of the request template
  uint64_t namesBytes = 0, msgSize = 0;
};

// Each phase returns false when the update ends there: with a failure in
// the status, or with nothing (more) to change.

// The header, the parse and the request's tag list.
bool readRequest(const Call &c, UpdateState *st, Work *w) {
  StatusBlock blk;
  char *req = c.request;
  advance(st, UpdateStep::kHeader);
  w->reqSize = TAVRO_SERVER_MSGSIZE(req);
  if (w->reqSize < TAVRO_HDR_SIZE) {
    fail(c.status, TAVRO_FAC_STORE, kErrShortRequest, nullptr);
    return false;
  }
  w->type = TAVRO_SERVER_TRANSTYPE(req);

  advance(st, UpdateStep::kParse);
  Request &in = w->in;
  int32_t parseCode = w->type == TAVRO_TT_DECL ? kErrDeclareNotParsed : kErrCancelNotParsed;
  if (w->type == TAVRO_TT_DECL) {
    TAVRO_SERVER_PARSE_DECLREQ(req, &in.first, &in.second, &in.listId, in.device, &in.fifth,
                               &in.tagCount, &in.frequency, &in.tpl, &in.deadbands,
                               &in.declared, &in.pairs, &in.names, &blk);
  } else if (w->type == TAVRO_TT_CANC) {
    int32_t unused = 0;
    TAVRO_SERVER_PARSE_CANCREQ(req, &in.first, &in.second, &in.listId, in.device, &in.fifth,
                               &in.tagCount, &unused, &in.names, &blk);
  } else {
    fail(c.status, TAVRO_FAC_STORE, kErrNotDeclareOrCancel, nullptr);
    return false;
  }
  if (tavro_failed(&blk)) {
    fail(c.status, TAVRO_FAC_STORE, parseCode, &blk);
    return false;
  }
  st->device = in.device;
  st->dataTpl = in.tpl;
  if (in.tagCount == 0) return false;
  if (!tagListOf(req, w->reqSize, in, w->type == TAVRO_TT_DECL, &w->reqList)) {
    fail(c.status, TAVRO_FAC_STORE, parseCode, nullptr);
    return false;
  }
  return true;
}

// The entry of the list id and source, and whether the request may touch it.
bool findEntry(const Call &c, UpdateState *st, Work *w) {
  StatusBlock blk;
  advance(st, UpdateStep::kLookup);
  w->slot = findScanListEntry(c.table, w->in.listId, c.request, &blk);
  if (tavro_failed(&blk)) {
    fail(c.status, TAVRO_FAC_STORE, kErrScanLookupFailed, &blk);
    return false;
  }
  st->scanIndex = w->slot;
  st->highest = c.table->count;
  bool declaration = w->type == TAVRO_TT_DECL;

  advance(st, UpdateStep::kUnknownList);  // only a polled declaration makes an entry
  if (w->slot < 0 && (!declaration || w->in.frequency >= 0)) return false;

  advance(st, UpdateStep::kPolledOnly);  // a declaration joins only a polled entry
  if (w->slot >= 0 && declaration &&
      !(c.table->entries[w->slot].frequency < 0 && w->in.frequency < 0)) {
    fail(c.status, TAVRO_FAC_STORE, kErrDeclarationForGetEntry, nullptr);
    return false;
  }

  advance(st, UpdateStep::kFrequency);  // the declaration's, or the entry's for a cancel
  w->frequency = declaration ? w->in.frequency : c.table->entries[w->slot].frequency;
  // A new entry takes the declaration as it is.
  w->list = w->reqList;
  w->replyAddr = w->in.declared;
  w->words = &w->in;
  return true;
}

// An existing entry: its stored tags less those the request names, and
// for a declaration the declared tags after them. An entry left without
// tags goes (a declaration then makes a new one).
bool joinStored(const Call &c, UpdateState *st, Work *w) {
  StatusBlock blk;
  bool cancel = w->type == TAVRO_TT_CANC;
  advance(st, UpdateStep::kStoredRequest);
  const ScanListEntry &e = c.table->entries[w->slot];
  TagList storedList;
  if (!storedTagList(e, c.filters->filters[w->slot], &w->stored, &storedList, c.status))
    return false;
  std::memcpy(&w->replyAddr, e.requestCopy + TAVRO_OFF_REPDEST, sizeof w->replyAddr);
  w->words = &w->stored;
  st->dataTpl = w->stored.tpl;

  advance(st, UpdateStep::kTagRemoval);
  TagList remaining;
  int32_t facility = cancel ? TAVRO_FAC_STORE : TAVRO_FAC_LIST;
  int32_t kept = removeTagsFromList(&storedList, w->reqList.count, w->reqList.names,
                                    w->reqList.nameWidth, &remaining, &blk);
  if (kept < 0) {
    fail(c.status, facility, kErrTagsNotRemoved, &blk);
    return false;
  }
  if (cancel && kept == storedList.count) return false;
  if (kept == 0) {
    advance(st, UpdateStep::kEntryRemoval);
    removeScanListEntry(c.table, c.filters, w->in.listId, cancel ? c.request : e.requestCopy,
                        &blk);
    if (tavro_failed(&blk)) {
      fail(c.status, TAVRO_FAC_LIST, kErrScanEntryNotRemoved, &blk);
      return false;
    }
    if (cancel) return false;
    w->slot = -1;
    w->list = w->reqList;
    w->replyAddr = w->in.declared;
    w->words = &w->in;
    st->dataTpl = w->in.tpl;
  } else if (cancel) {
    w->list = remaining;
  } else {
    advance(st, UpdateStep::kMerge);
    const TagList &old = kept == storedList.count ? storedList : remaining;
    mergeTagLists(&old, &w->reqList, &w->list, &blk);
    if (tavro_failed(&blk)) {
      fail(c.status, TAVRO_FAC_LIST, kErrTagListsNotMerged, &blk);
      return false;
    }
  }
  return true;
}

// The result's record size, the request template and the message size.
bool sizeRequest(const Call &c, UpdateState *st, Work *w) {
  StatusBlock blk;
  advance(st, UpdateStep::kRecordSize);
  TAVRO_DCONV_SIZE(w->list.tpl, w->list.tplItems, &w->dataItems, &w->recordSize, &blk);
  if (tavro_failed(&blk)) {
    fail(c.status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, &blk);
    return false;
  }
  st->dataTpl = w->list.tpl;
  st->dataTplSize = static_cast<int32_t>(w->dataItems);

  advance(st, UpdateStep::kRequestTemplate);
  w->withPairs = w->words->first != 0;
  uint64_t tags = static_cast<uint64_t>(w->list.count);
  w->namesBytes = tags * w->list.nameWidth;
  if (w->namesBytes > UINT32_MAX) {
    fail(c.status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, nullptr);
    return false;
  }
  st->requestTpl =
      requestTemplate(w->withPairs, w->dataItems, w->list.count, w->namesBytes, &w->items);
  if (!st->requestTpl) {
    fail(c.status, TAVRO_FAC_STORE, kErrUpdateNoMemory, nullptr);
    return false;
  }

  advance(st, UpdateStep::kMessageSize);
  uint32_t spanned = 0, bodySize = 0;
  TAVRO_DCONV_SIZE(st->requestTpl, w->items, &spanned, &bodySize, &blk);
  uint64_t expected = 6 * 4 + 32 + uint64_t{w->dataItems} * TAVRO_TPL_ITEM_SIZE +
                      (w->withPairs ? tags * 8 : 0) + w->namesBytes;
  if (tavro_failed(&blk) || spanned != w->items || bodySize != expected) {
    fail(c.status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, tavro_failed(&blk) ? &blk : nullptr);
    return false;
  }
  w->msgSize = TAVRO_HDR_SIZE + uint64_t{w->items} * TAVRO_TPL_ITEM_SIZE + bodySize;
  if (w->msgSize > INT32_MAX) {
    fail(c.status, TAVRO_FAC_STORE, kErrUpdateTemplateSize, nullptr);
    return false;
  }
  return true;
}

// The GET request, into st->replyStart: the update's result.
bool buildMessage(const Call &c, UpdateState *st, const Work &w) {
  advance(st, UpdateStep::kMessage);
  char *msg = static_cast<char *>(listAlloc(w.msgSize));
  if (!msg) {
    fail(c.status, TAVRO_FAC_STORE, kErrUpdateNoMemory, nullptr);
    return false;
  }
  st->replyStart = msg;
  st->replySize = static_cast<int32_t>(w.msgSize);
  st->writePos = msg;
  std::memcpy(msg, c.request, TAVRO_HDR_SIZE);
  tavro::wr32(msg + TAVRO_OFF_TRANSTYPE, TAVRO_TT_GET);
  tavro::wr32(msg + TAVRO_OFF_TPLSIZE, w.items);
  tavro::wr32(msg + TAVRO_OFF_SIZE, static_cast<uint32_t>(w.msgSize));
  TAVRO_SERVER_SET_REPDEST(msg, &w.replyAddr);
  st->writePos = msg + TAVRO_HDR_SIZE;
  putTemplate(st, st->requestTpl, w.items);
  const Request &words = *w.words;
  putWord(st, words.first);
  putWord(st, 1);
  putWord(st, static_cast<uint32_t>(words.listId));
  putBytes(st, words.device, 32);
  putWord(st, words.fifth);
  putWord(st, static_cast<uint32_t>(w.list.count));
  putWord(st, w.frequency < 0 ? 0u - static_cast<uint32_t>(w.frequency)
                              : static_cast<uint32_t>(w.frequency));
  putTemplate(st, w.list.tpl, w.dataItems);
  if (w.withPairs) putBytes(st, w.list.pairs, static_cast<uint64_t>(w.list.count) * 8);
  putBytes(st, w.list.names, w.namesBytes);
  return true;
}

// Into the table: a new entry, or the entry replaced.
void putInTable(const Call &c, UpdateState *st, const Work &w) {
  advance(st, UpdateStep::kTable);
  char *msg = st->replyStart;
  if (w.slot < 0) {
    StatusBlock blk;
    int32_t fromScanner = 0;
    addScanListEntry(c.table, c.filters, w.words->listId, w.frequency, c.dlgp, c.store, msg,
                     &fromScanner, c.noTagInfo, w.list.count, w.list.deadbands, c.collaborative,
                     &blk);
    if (tavro_failed(&blk)) fail(c.status, TAVRO_FAC_STORE, kErrScanEntryNotAdded, &blk);
  } else {
    replaceEntry(c, w.slot, msg, static_cast<uint32_t>(w.msgSize), w.list, w.recordSize,
                 w.frequency);
  }
}

// The update in its phases. Failures are in c.status; the request built,
// when one was, in st->replyStart, which the caller hands on.
void applyUpdate(const Call &c, UpdateState *st) {
  Work w;
  if (!readRequest(c, st, &w) || !findEntry(c, st, &w)) return;
  if (w.slot >= 0 && !joinStored(c, st, &w)) return;
  if (!sizeRequest(c, st, &w) || !buildMessage(c, st, w)) return;
  putInTable(c, st, w);
}

// ---- The fault guard ------------------------------------------------

#if GUARD_SIGNALS
thread_local sigjmp_buf *tJump = nullptr;
const int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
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
                UpdateStepMarker(st.step), cause);
  debugLine(text);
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
    if (e.inUse && e.requestCopy) {
      debugLine("ScanList Msg Dump:");
      hexDump(e.requestCopy, e.requestSize);
    }
  }
}

}  // namespace

char UpdateStepMarker(UpdateStep step) {
  auto n = static_cast<size_t>(step);
  return n < sizeof kMarkers - 1 ? kMarkers[n] : '?';
}

void setUpdateScanListFault(UpdateStep step, int kind) {
  gFaultStep = step;
  gFaultKind = kind;
}

int updateGuardCatchesSignals() { return GUARD_SIGNALS; }

void updateScanList(char *request, ScanListTable *table, ChangeFilterTable *filters,
                    const ServiceAddress *dlgp, const ServiceAddress *store,
                    int32_t noTagInfo, char **builtRequest, int32_t collaborative,
                    StatusBlock *status) {
  if (!request || !builtRequest || !status) return;
  TAVRO_SERVER_INITBLK(status);
  if (!table || !filters || !dlgp || !store) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  UpdateState st{};
  st.step = UpdateStep::kStart;
  st.scanIndex = -1;
  Call call{request, table, filters, dlgp, store, noTagInfo, collaborative, status};
  uint32_t cause = runGuarded(call, &st);
  std::free(st.requestTpl);
  // The request built, also by an update a fault stopped (the table may
  // hold it), becomes the module's buffer.
  if (st.replyStart) {
    std::free(gBuilt);
    gBuilt = st.replyStart;
    *builtRequest = gBuilt;
  }
  if (cause != 0) {
    reportFault(st, cause, request, table);
    // A fault leaves the update's effect unknown: the request is refused,
    // never acknowledged as applied.
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrUpdateFaulted, status);
  }
}
