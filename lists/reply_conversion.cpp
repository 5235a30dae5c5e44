// Reply conversion. Everything a reply says about its own layout is
// checked before the filter is touched, so a refused reply changes nothing;
// reply bytes are read with memcpy because a data record need not keep the
// words after it aligned.
#include "lists/reply_conversion.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lists/list_codes.h"
#include "platform/tavro/bytes.h"

namespace {

// Cuts a GET reply down to an UNS reply with one template member for each tag that passes, and
// separately copies a message with its tag names shortened. The conversion is a chain: parseReply
// fills ParsedReply, listMembers measures the template's members, allocOutputs makes the buffers,
// and filterTags puts each tag to valueChanged and appends those that pass. A step runs only when
// the one before returned 0, because the later steps index by the bounds the earlier ones
// established. The last values and statuses belong to the caller and carry over from one reply to
// the next.
constexpr uint32_t kStatusBytes = 12;
constexpr uint32_t kPairBytes = 8;

void fail(int32_t code, StatusBlock *status) { TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, code, status); }

TavroTplItem readItem(const char *p) {
  TavroTplItem it;
  it.type = tavro::rd16(p);
  it.unused = tavro::rd16(p + 2);
  it.size = tavro::rd32(p + 4);
  it.count = tavro::rd32(p + 8);
  return it;
}

// What parseReply takes from a reply. It owns nothing, so there is no matching free. w5, w6 and w8
// are not examined here, only carried over into the converted reply.
struct ParsedReply {
  uint32_t w5 = 0, w6 = 0, w8 = 0;
  int32_t listId = 0, tagCount = 0;
  char *tpl = nullptr;  // the data template, inside the message
  uint32_t tplItems = 0, recordSize = 0;
  char *pairs1 = nullptr, *names = nullptr, *data = nullptr, *statuses = nullptr,
       *pairs2 = nullptr;
  uint32_t nameWidth = 0;
};

// One top-level member of the data template: one tag per repetition.
struct Member {
  TavroTplItem item;
  uint32_t firstItem;  // index of its item in the template
  uint32_t items;      // items it spans (more than 1 for a structure)
  uint32_t elemSize;   // bytes of one repetition in the data record
};

// The arrays of the converted reply while it grows, and how far they are filled. The three levels
// advance at different rates: a tag that is a structure of 3 items and 12 bytes adds 3 to tplUsed,
// 12 to dataUsed and 1 to tags.
struct Outputs {
  TavroTplItem *tpl = nullptr;
  char *names = nullptr;
  char *data = nullptr;
  uint32_t *statuses = nullptr;
  uint32_t *pairs1 = nullptr;
  uint32_t *pairs2 = nullptr;
  Member *members = nullptr;
  uint32_t tplUsed = 1;  // item 0 is the structure item, written last
  uint32_t dataUsed = 0;
  int32_t tags = 0;
};

// Can be called after a stop at any stage, because every pointer starts null and free ignores
// null.
void freeOutputs(Outputs *o) {
  std::free(o->tpl);
  std::free(o->names);
  std::free(o->data);
  std::free(o->statuses);
  std::free(o->pairs1);
  std::free(o->pairs2);
  std::free(o->members);
}

// Parses the reply and checks the parts the conversion indexes by tag.
int32_t parseReply(char *reply, int32_t tagCount, uint32_t lastValuesSize, ParsedReply *r,
                   StatusBlock *status) {
  TavroTplItem *tpl = nullptr;
  uint32_t *pairs1 = nullptr, *statuses = nullptr, *pairs2 = nullptr;
  TAVRO_SERVER_PARSE_GETREP(reply, nullptr, nullptr, nullptr, &r->listId, &r->w5, &r->w6,
                            &r->tagCount, &r->w8, &tpl, &pairs1, &r->names, &r->data,
                            &statuses, &pairs2, status);
  if (tavro_failed(status) || tpl == nullptr || r->names == nullptr || r->data == nullptr)
    return kErrReplyNotParsed;
  r->tpl = reinterpret_cast<char *>(tpl);
  r->pairs1 = reinterpret_cast<char *>(pairs1);
  r->statuses = reinterpret_cast<char *>(statuses);
  r->pairs2 = reinterpret_cast<char *>(pairs2);
  // deadbands and lastStatuses hold one element per requested tag, so a reply with another count
  // would pair tags with the wrong limits or run off those arrays.
  if (r->tagCount != tagCount) return kErrReplyTagCount;
  if (r->pairs1 == nullptr || r->statuses == nullptr || r->pairs2 == nullptr)
    return kErrReplyNotParsed;

  uint32_t size = TAVRO_SERVER_MSGSIZE(reply);
  uint32_t tplAt = static_cast<uint32_t>(r->tpl - reply);
  TavroTplItem head = readItem(r->tpl);
  if (head.type != TAVRO_DT_STRUCT || head.size < 1) return kErrReplyTemplateNotStruct;
  // The number of items that fit between the template's start and the message's end, given to the
  // size call as its limit.
  uint32_t maxItems = (size - tplAt) / TAVRO_TPL_ITEM_SIZE;
  TAVRO_DCONV_SIZE(tpl, maxItems, &r->tplItems, &r->recordSize, status);
  if (tavro_failed(status)) return kErrReplyTemplateSize;
  TAVRO_SERVER_INITBLK(status);
  // The filter remembers one record of the request's template; a reply
  // describing a longer record would write past it.
  if (r->recordSize > lastValuesSize) return kErrReplyTagCount;

  uint32_t namesAt = static_cast<uint32_t>(r->names - reply);
  uint32_t region = size - namesAt;
  // Names sit in slots of equal width, measured on the first: 6 characters and a terminator give
  // 7, so 3 tags need 21 bytes. If no terminator comes before the message ends, the width is
  // region + 1 and the next test refuses it. That test multiplies in 64 bits so that the product
  // cannot wrap.
  r->nameWidth = static_cast<uint32_t>(strnlen(r->names, region)) + 1;
  if (static_cast<uint64_t>(r->nameWidth) * static_cast<uint64_t>(tagCount) > region)
    return kErrReplyNotParsed;
  return 0;
}

// Lists the top-level members and sizes the output template. Every member
// must lie inside the template and the members must cover the record
// exactly, so the walk over the tags cannot step outside either.
int32_t listMembers(const ParsedReply &r, Outputs *o, uint32_t *outItems) {
  TavroTplItem head = readItem(r.tpl);
  // Each member takes at least one item after the structure item, so a larger number cannot be
  // true. The test also bounds the allocation below.
  if (head.size > r.tplItems - 1) return kErrReplyTemplateSize;
  o->members = static_cast<Member *>(std::calloc(head.size, sizeof(Member)));
  if (o->members == nullptr) return kErrConversionNoMemory;
  // cap is the number of template items needed if every tag passes, starting at 1 for the
  // structure item. For a FLOAT with count 3 and an 8-byte STRING with count 2, tags ends at 5,
  // cap at 6 and bytes at 28.
  uint64_t tags = 0, cap = 1, bytes = 0;
  uint32_t at = 1;
  for (uint32_t m = 0; m < head.size; m++) {
    if (at >= r.tplItems) return kErrReplyTemplateSize;
    Member *mb = &o->members[m];
    mb->item = readItem(r.tpl + static_cast<size_t>(at) * TAVRO_TPL_ITEM_SIZE);
    mb->firstItem = at;
    mb->items = 1;
    switch (mb->item.type) {
      case TAVRO_DT_FLOAT: mb->elemSize = 4; break;
      case TAVRO_DT_INT16: mb->elemSize = 2; break;
      case TAVRO_DT_STRING: mb->elemSize = mb->item.size; break;
      case TAVRO_DT_INT32: mb->elemSize = 4; break;
      case TAVRO_DT_DOUBLE: mb->elemSize = 8; break;
      case TAVRO_DT_BYTES8: mb->elemSize = 8; break;
      case TAVRO_DT_STRUCT: {
        StatusBlock blk;
        uint32_t rec = 0;
        // A nested structure spans several items, and the call reports how many, so that the next
        // member is looked for behind them. The record size covers all repetitions: 24 bytes with
        // a count of 2 make 12 each. A count of 0 must not reach the division.
        TAVRO_DCONV_SIZE(reinterpret_cast<const TavroTplItem *>(r.tpl) + at, r.tplItems - at,
                         &mb->items, &rec, &blk);
        if (tavro_failed(&blk)) return kErrReplyTemplateSize;
        mb->elemSize = mb->item.count ? rec / mb->item.count : 0;
        break;
      }
      default: return kErrReplyMemberType;
    }
    at += mb->items;
    tags += mb->item.count;
    // filterTags advances its tag index by these same counts, and the arrays it indexes have
    // tagCount elements.
    if (tags > static_cast<uint64_t>(r.tagCount)) return kErrReplyTagCount;
    cap += static_cast<uint64_t>(mb->items) * mb->item.count;
    bytes += static_cast<uint64_t>(mb->elemSize) * mb->item.count;
  }
  // With equal sums, the offset in filterTags ends exactly at recordSize, which parseReply has
  // already held to lastValuesSize.
  if (bytes != r.recordSize) return kErrReplyTemplateSize;
  *outItems = static_cast<uint32_t>(cap);
  return 0;
}

// Sizes everything for the case in which all tags pass, so appendTag needs no bounds checks. After
// a failure the arrays already made stay in o for freeOutputs.
int32_t allocOutputs(const ParsedReply &r, uint32_t outItems, Outputs *o) {
  size_t tags = static_cast<size_t>(r.tagCount);
  o->tpl = static_cast<TavroTplItem *>(std::calloc(outItems, sizeof(TavroTplItem)));
  o->names = static_cast<char *>(std::calloc(tags, r.nameWidth));
  // calloc may return null for 0 bytes, which the test below would take for lack of memory.
  o->data = static_cast<char *>(std::calloc(r.recordSize ? r.recordSize : 1, 1));
  o->statuses = static_cast<uint32_t *>(std::calloc(tags, kStatusBytes));
  o->pairs1 = static_cast<uint32_t *>(std::calloc(tags, kPairBytes));
  o->pairs2 = static_cast<uint32_t *>(std::calloc(tags, kPairBytes));
  if (!o->tpl || !o->names || !o->data || !o->statuses || !o->pairs1 || !o->pairs2)
    return kErrConversionNoMemory;
  return 0;
}

// Copies one tag to the end of the output. t is its index in the reply and k its index in the
// result: if only tags 1 and 4 pass, they become 0 and 1 in every array, which keeps names,
// statuses and pairs in step.
void appendTag(const ParsedReply &r, const Member &mb, int32_t tag, const char *value,
               Outputs *o) {
  size_t t = static_cast<size_t>(tag), k = static_cast<size_t>(o->tags);
  std::memcpy(o->names + k * r.nameWidth, r.names + t * r.nameWidth, r.nameWidth);
  // Writes the member's items again for each repetition that passes: a FLOAT with count 3 of which
  // two pass becomes two FLOAT items. In a structure only the first item gets the count of 1; the
  // inner items keep theirs.
  for (uint32_t i = 0; i < mb.items; i++)
    o->tpl[o->tplUsed + i] =
        readItem(r.tpl + static_cast<size_t>(mb.firstItem + i) * TAVRO_TPL_ITEM_SIZE);
  // One repetition of the member is one tag of the converted reply.
  o->tpl[o->tplUsed].count = 1;
  o->tplUsed += mb.items;
  std::memcpy(o->data + o->dataUsed, value, mb.elemSize);
  o->dataUsed += mb.elemSize;
  std::memcpy(reinterpret_cast<char *>(o->statuses) + k * kStatusBytes,
              r.statuses + t * kStatusBytes, kStatusBytes);
  std::memcpy(reinterpret_cast<char *>(o->pairs1) + k * kPairBytes, r.pairs1 + t * kPairBytes,
              kPairBytes);
  std::memcpy(reinterpret_cast<char *>(o->pairs2) + k * kPairBytes, r.pairs2 + t * kPairBytes,
              kPairBytes);
  o->tags++;
}

// Walks every tag, appends the changed ones and remembers what passed.
void filterTags(const ParsedReply &r, int32_t firstReplyDone, const TavroDeadband *deadbands,
                uint32_t *lastStatuses, char *lastValues, Outputs *o) {
  TavroTplItem head = readItem(r.tpl);
  int32_t tag = 0;
  uint32_t offset = 0;
  for (uint32_t m = 0; m < head.size; m++) {
    const Member &mb = o->members[m];
    // tag and offset advance in the loop header so that the continue below still moves them. A
    // FLOAT with count 3 followed by an 8-byte STRING with count 2 gives tags 0 to 4 at offsets 0,
    // 4, 8, 12 and 20.
    for (uint32_t rep = 0; rep < mb.item.count; rep++, tag++, offset += mb.elemSize) {
      const char *value = r.data + offset;
      const char *newStatus = r.statuses + static_cast<size_t>(tag) * kStatusBytes;
      uint32_t *lastStatus = lastStatuses + static_cast<size_t>(tag) * 3;
      // On the first reply the short circuit passes every tag without a comparison, since no
      // earlier reply has filled the last values.
      bool changed = firstReplyDone == 0 ||
                     valueChanged(&mb.item, value, lastValues + offset, newStatus, lastStatus,
                                  &deadbands[tag]) != 0;
      if (!changed) continue;  // drifts add up against the value last passed on
      appendTag(r, mb, tag, value, o);
      // Kept only for a tag that passed. With an absolute deadband of 1.0 and 10.0 kept, 10.6 is
      // held back and 10.0 stays, so a following 11.2 differs by 1.2 and passes.
      std::memcpy(lastValues + offset, value, mb.elemSize);
      std::memcpy(lastStatus, newStatus, kStatusBytes);
    }
  }
}

// The default reads 8 bytes as a double, so callers must rule out other types first, as
// valueChanged does. Every 16-bit and 32-bit integer is exact in a double.
double readNumber(uint16_t type, const void *p) {
  switch (type) {
    case TAVRO_DT_FLOAT: { float v; std::memcpy(&v, p, 4); return v; }
    case TAVRO_DT_INT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case TAVRO_DT_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { double v; std::memcpy(&v, p, 8); return v; }
  }
}

}  // namespace

int valueChanged(const TavroTplItem *item, const void *newValue, const void *lastValue,
                 const void *newStatus, const void *lastStatus, const TavroDeadband *deadband) {
  uint32_t ns[3], ls[3];
  std::memcpy(ns, newStatus, sizeof ns);
  std::memcpy(ls, lastStatus, sizeof ls);
  // Written as a negation so that a NaN deadband counts as none, like 0 or a negative one. A kept
  // first status word of 0 also passes the tag, whatever its value.
  if (!(deadband->value > 0.0f) || ls[0] == 0 || ns[0] != ls[0] || ns[1] != ls[1] ||
      ns[2] != ls[2])
    return 1;
  switch (item->type) {
    case TAVRO_DT_FLOAT:
    case TAVRO_DT_INT16:
    case TAVRO_DT_INT32:
    case TAVRO_DT_DOUBLE: break;
    case TAVRO_DT_STRING: {
      const char *a = static_cast<const char *>(newValue);
      const char *b = static_cast<const char *>(lastValue);
      // A string need not be terminated when it fills its item, hence the bounded lengths. Bytes
      // after a terminator are ignored, and the size of the deadband plays no part.
      size_t la = strnlen(a, item->size), lb = strnlen(b, item->size);
      return (la != lb || std::memcmp(a, b, la) != 0) ? 1 : 0;
    }
    default: return 1;
  }
  double last = readNumber(item->type, lastValue);
  double now = readNumber(item->type, newValue);
  double threshold = 0.0;
  if (deadband->kind == 1) threshold = std::fabs(static_cast<double>(deadband->value));
  // Kind 2 is a percentage of the value last passed on: a deadband of 5 with 200 kept gives a
  // threshold of 10. Then 209 is held back and 210 passes, since reaching the threshold is enough.
  // With neither kind the threshold stays 0, and even an equal number passes.
  if (deadband->kind == 2) threshold = std::fabs(last / 100.0 * deadband->value);
  return std::fabs(last - now) >= threshold ? 1 : 0;
}

// tagCount must be the true length of deadbands and lastStatuses, because nothing here can check
// it; lastValuesSize covers lastValues alone.
void convertGetReplyToUnsol(const ServiceAddress *store, char *reply, int32_t *firstReplyDone,
                            int32_t tagCount, const TavroDeadband *deadbands,
                            uint32_t *lastStatuses, char *lastValues, uint32_t lastValuesSize,
                            char **converted, StatusBlock *status) {
  // Without a status block the failure can only go to the log.
  if (status == nullptr) {
    StatusBlock local, spare;
    TAVRO_SERVER_INITBLK(&local);
    fail(kErrConversionArgument, &local);
    TAVRO_SERVER_LOGBLK("XXX", &local, &spare);
    return;
  }
  TAVRO_SERVER_INITBLK(status);
  if (!store || !reply || !firstReplyDone || !deadbands || !lastStatuses || !lastValues ||
      !converted || tagCount <= 0) {
    fail(kErrConversionArgument, status);
    return;
  }
  ParsedReply r;
  Outputs o;
  uint32_t outItems = 0;
  int32_t code = parseReply(reply, tagCount, lastValuesSize, &r, status);
  if (code == 0) code = listMembers(r, &o, &outItems);
  if (code == 0) code = allocOutputs(r, outItems, &o);
  if (code == 0) {
    filterTags(r, *firstReplyDone, deadbands, lastStatuses, lastValues, &o);
    if (o.tags == 0) code = kErrNoTagChanged;
  }
  if (code != 0) {
    // Every failure so far, and a reply with no changed tag, leaves here before *firstReplyDone is
    // set, so the next reply is treated as this one was.
    freeOutputs(&o);
    fail(code, status);
    return;
  }
  // Known only after filtering: each tag became one member, so 3 passed tags give a structure of 3
  // members, repeated once.
  o.tpl[0] = TavroTplItem{TAVRO_DT_STRUCT, 0, static_cast<uint32_t>(o.tags), 1};
  *firstReplyDone = 1;
  const ServiceAddress *reqSrc = reinterpret_cast<const ServiceAddress *>(reply + TAVRO_OFF_REQSRC);
  const ServiceAddress *repDest =
      reinterpret_cast<const ServiceAddress *>(reply + TAVRO_OFF_REPDEST);
  char *built = nullptr;
  TAVRO_SERVER_BLD_UNSREPLY(store, store, reqSrc, repDest, r.w5, r.w6, r.listId, r.w8, o.tags,
                            o.names, o.pairs1, o.tpl, o.data, o.statuses, o.pairs2, &built,
                            status);
  freeOutputs(&o);
  if (tavro_failed(status) || built == nullptr) {
    fail(kErrConvertedReplyNotBuilt, status);
    return;
  }
  *converted = built;
}

// Relies on the names being the last part of the message, so that shortening them moves nothing
// else.
void makeDummyTagMessage(char *message, char **copy, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (copy == nullptr) {
    fail(kErrNoMessage, status);
    return;
  }
  // Freed before message is looked at, so every later failure leaves *copy null. message must
  // therefore not be the old copy itself.
  std::free(*copy);
  *copy = nullptr;
  if (message == nullptr) {
    fail(kErrNoMessage, status);
    return;
  }
  int32_t tags = 0;
  TAVRO_SERVER_PARSE_GETREP(message, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &tags,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, status);
  if (tavro_failed(status)) return;
  uint32_t size = TAVRO_SERVER_MSGSIZE(message);
  if (tags == 0) {
    // A reply of no tags has no names to replace: the copy is the reply.
    char *out = static_cast<char *>(std::malloc(size));
    if (out == nullptr) {
      fail(kErrDummyTagNames, status);
      return;
    }
    std::memcpy(out, message, size);
    *copy = out;
    return;
  }
  char *first = TAVRO_SERVER_TAG(message, 0, status);
  if (first == nullptr || tavro_failed(status)) return;
  uint32_t at = static_cast<uint32_t>(first - message);
  uint32_t region = size - at;
  // All slots are taken to be as wide as the first. For a message of 100 bytes with names from 60
  // and a width of 8, the region is 40 bytes and n is 5.
  uint32_t width = static_cast<uint32_t>(strnlen(first, region)) + 1;
  // A slot narrower than "-" and its terminator cannot take the dummy name.
  uint32_t n = width >= 2 ? region / width : 0;
  char *dummies = n > 0 ? createDummyTags(static_cast<int32_t>(n), "-") : nullptr;
  if (dummies == nullptr) {
    fail(kErrDummyTagNames, status);
    return;
  }
  // Each slot shrinks from width to 2 bytes. In the same example 6 bytes are saved 5 times, so 100
  // becomes 70, which is 60 plus 5 names of 2 bytes.
  uint32_t newSize = size - (width - 2) * n;
  char *out = static_cast<char *>(std::malloc(newSize));
  if (out == nullptr) {
    fail(kErrDummyTagNames, status);
    return;
  }
  std::memcpy(out, message, newSize);
  // The copied header still states the old length.
  tavro::wr32(out + TAVRO_OFF_SIZE, newSize);
  std::memcpy(out + at, dummies, 2 * static_cast<size_t>(n));
  *copy = out;
}
