// Removing tags from a tag list and merging two tag lists.
#include "lists/tag_lists.h"

#include <cstdlib>
#include <cstring>

#include "lists/list_alloc.h"
#include "lists/list_codes.h"

namespace {

// The arrays a built list points at; the module keeps the newest of each
// operation and frees it when that operation runs again.
struct ListBuffers {
  char *names;
  TavroTplItem *tpl;
  uint32_t *pairs;
  TavroDeadband *deadbands;
  uint32_t *statuses;
  char *values;
};

// Removal and merge keep separate buffers, so the list one of them returned can be handed to the
// other without being freed under it.
ListBuffers gRemoved;
ListBuffers gMerged;

void freeBuffers(ListBuffers *b) {
  std::free(b->names);
  std::free(b->tpl);
  std::free(b->pairs);
  std::free(b->deadbands);
  std::free(b->statuses);
  std::free(b->values);
  *b = ListBuffers{};
}

// All or nothing: if one allocation fails, the others are freed and b is left all null. Per tag it
// takes 8 bytes for the pair and 12 for the three status words.
bool allocBuffers(ListBuffers *b, uint64_t count, uint64_t width, uint64_t items,
                  uint64_t valuesSize) {
  *b = ListBuffers{};
  b->names = static_cast<char *>(listAlloc(count * width));
  b->tpl = static_cast<TavroTplItem *>(listAlloc(items * sizeof(TavroTplItem)));
  b->pairs = static_cast<uint32_t *>(listAlloc(count * 8));
  b->deadbands = static_cast<TavroDeadband *>(listAlloc(count * sizeof(TavroDeadband)));
  b->statuses = static_cast<uint32_t *>(listAlloc(count * 12));
  b->values = static_cast<char *>(listAlloc(valuesSize));
  if (b->names && b->tpl && b->pairs && b->deadbands && b->statuses && b->values) return true;
  freeBuffers(b);
  return false;
}

// Replaces the module's buffers of an operation by fresh ones; the old
// ones go only after the new ones are made, since they may be the input.
void keep(ListBuffers *kept, const ListBuffers &fresh) {
  freeBuffers(kept);
  *kept = fresh;
}

// The list only borrows the pointers; ownership stays with the module's buffers.
void describe(const ListBuffers &b, int32_t count, uint32_t width, uint32_t items,
              uint32_t valuesSize, TagList *out) {
  *out = TagList{count, b.names, width, b.tpl, items, b.pairs, b.deadbands, b.statuses,
                 b.values, valuesSize};
}

// A stretch inside a slot, not NUL-terminated, so it must be compared by length and never as a C
// string.
struct NameView {
  const char *p;
  size_t n;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads at most width bytes, so a slot without NUL is fine. "  AB  " gives start 2 and length 2; a
// slot of blanks alone gives length 0.
NameView trimmed(const char *slot, uint32_t width) {
  size_t n = strnlen(slot, width);
  size_t start = 0;
  while (start < n && blank(slot[start])) ++start;
  while (n > start && blank(slot[n - 1])) --n;
  return {slot + start, n - start};
}

bool cancelled(const char *slot, uint32_t width, int32_t cancelCount, const char *cancelNames,
               uint32_t cancelWidth) {
  NameView name = trimmed(slot, width);
  for (int32_t i = 0; i < cancelCount; ++i) {
    NameView c = trimmed(cancelNames + static_cast<size_t>(i) * cancelWidth, cancelWidth);
    // The lengths are compared first, so "AB" does not cancel "ABC", and memcmp stays within both
    // names.
    if (c.n == name.n && std::memcmp(c.p, name.p, name.n) == 0) return true;
  }
  return false;
}

// Writes a name into a slot of `width` bytes: its characters, blanks up to
// the last byte, then NUL, so every slot's name is width - 1 long and the
// first name gives the width of all.
void putName(char *slot, uint32_t width, const char *name, uint32_t nameWidth) {
  // With width 0 the width - 1 below would wrap to a huge size.
  if (width == 0) return;
  std::memset(slot, ' ', width - 1);
  slot[width - 1] = '\0';
  // A longer name is cut to width - 1 bytes so that the final NUL survives. "AB" in a slot of 6
  // becomes "AB", three blanks and NUL.
  size_t n = nameWidth ? strnlen(name, nameWidth) : 0;
  if (n > width - 1) n = width - 1;
  std::memcpy(slot, name, n);
}

// Bytes of one repetition of a top-level member, and the items it spans.
bool memberShape(const TavroTplItem *tpl, uint32_t left, uint32_t *element, uint32_t *span) {
  const TavroTplItem &m = tpl[0];
  *span = 1;
  switch (m.type) {
    case TAVRO_DT_FLOAT:
    case TAVRO_DT_INT32: *element = 4; return true;
    case TAVRO_DT_INT16: *element = 2; return true;
    case TAVRO_DT_STRING: *element = m.size; return true;
    case TAVRO_DT_DOUBLE:
    case TAVRO_DT_BYTES8: *element = 8; return true;
    case TAVRO_DT_STRUCT: {
      StatusBlock blk;
      uint32_t size = 0;
      // The size returned covers all repetitions of the structure, so it is divided by the count:
      // 36 bytes for a count of 3 make an element of 12.
      TAVRO_DCONV_SIZE(tpl, left, span, &size, &blk);
      // A span of 0 would keep the caller on the same item, and one above left would take it past
      // the end of the template.
      if (tavro_failed(&blk) || *span == 0 || *span > left) return false;
      *element = m.count ? size / m.count : 0;
      return true;
    }
    default: return false;
  }
}

}  // namespace

int32_t removeTagsFromList(const TagList *in, int32_t cancelCount, const char *cancelNames,
                           uint32_t cancelWidth, TagList *out, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!in || !out || in->count < 0 || (in->count > 0 && (!in->names || !in->tpl)) ||
      in->tplItems == 0 || cancelCount < 0 || (cancelCount > 0 && !cancelNames)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagRemovalTemplate, status);
    return -1;
  }
  // Counting first gives the size of the new arrays and settles the two cases in which no list is
  // built.
  int32_t kept = 0;
  for (int32_t i = 0; i < in->count; ++i)
    if (!cancelled(in->names + static_cast<size_t>(i) * in->nameWidth, in->nameWidth,
                   cancelCount, cancelNames, cancelWidth))
      ++kept;
  if (kept == 0 || kept == in->count) return kept;

  ListBuffers b;
  // Template and values get the input's sizes, since removing tags can only shrink them.
  if (!allocBuffers(&b, static_cast<uint64_t>(kept), in->nameWidth, in->tplItems,
                    in->valuesSize)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagRemovalNoMemory, status);
    return -1;
  }
  // The template: members with at least one kept element, counted anew;
  // the values: the kept elements in order.
  uint32_t members = in->tpl[0].size, item = 1, outItem = 1, keptMembers = 0;
  uint64_t readPos = 0, writePos = 0;
  // Each repetition of a top-level member is one tag, so this index runs on across members: counts
  // of 2 and 3 cover tags 0 to 1 and 2 to 4.
  int32_t tag = 0;
  for (uint32_t m = 0; m < members; ++m) {
    uint32_t element = 0, span = 0;
    if (item >= in->tplItems ||
        !memberShape(in->tpl + item, in->tplItems - item, &element, &span)) {
      // b does not belong to gRemoved yet, so this error path has to free it; the previous result
      // stays as it was.
      freeBuffers(&b);
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagRemovalTemplate, status);
      return -1;
    }
    uint32_t keptHere = 0;
    // tag and readPos advance in the loop header so that the continue for a cancelled tag still
    // steps over its value.
    for (uint32_t r = 0; r < in->tpl[item].count; ++r, ++tag, readPos += element) {
      if (tag >= in->count ||
          cancelled(in->names + static_cast<size_t>(tag) * in->nameWidth, in->nameWidth,
                    cancelCount, cancelNames, cancelWidth))
        continue;
      ++keptHere;
      // Both ends are checked because the record may be shorter than the template says. With three
      // 4-byte values and the middle one cancelled, bytes 0 to 3 stay and bytes 8 to 11 move to 4.
      if (in->values && readPos + element <= in->valuesSize && writePos + element <= in->valuesSize)
        std::memcpy(b.values + writePos, in->values + readPos, element);
      writePos += element;
    }
    // A member that lost all its tags is dropped. For a structure the sub-items are copied along
    // with it, and only the count of its first item changes.
    if (keptHere > 0) {
      std::memcpy(b.tpl + outItem, in->tpl + item, span * sizeof(TavroTplItem));
      b.tpl[outItem].count = keptHere;
      outItem += span;
      ++keptMembers;
    }
    item += span;
  }
  // Item 0 is written last because its size field holds the number of members, known only after
  // the walk.
  b.tpl[0] = TavroTplItem{TAVRO_DT_STRUCT, 0, keptMembers, 1};

  int32_t o = 0;
  for (int32_t i = 0; i < in->count; ++i) {
    const char *name = in->names + static_cast<size_t>(i) * in->nameWidth;
    // The same test as in the counting pass, so o ends at kept and the writes stay within the
    // arrays.
    if (cancelled(name, in->nameWidth, cancelCount, cancelNames, cancelWidth)) continue;
    putName(b.names + static_cast<size_t>(o) * in->nameWidth, in->nameWidth, name,
            in->nameWidth);
    if (in->pairs) std::memcpy(b.pairs + 2 * o, in->pairs + 2 * i, 8);
    if (in->deadbands) b.deadbands[o] = in->deadbands[i];
    if (in->statuses) std::memcpy(b.statuses + 3 * o, in->statuses + 3 * i, 12);
    ++o;
  }
  // If the kept elements need more bytes than the input record had, some were not copied, and the
  // size is reported as 0.
  uint32_t valuesSize = writePos <= in->valuesSize ? static_cast<uint32_t>(writePos) : 0;
  // The input's arrays may be the ones freed here, when it came from an earlier removal, so after
  // this only its nameWidth is read.
  keep(&gRemoved, b);
  describe(gRemoved, kept, in->nameWidth, outItem, valuesSize, out);
  return kept;
}

void mergeTagLists(const TagList *oldList, const TagList *newList, TagList *out,
                   StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!oldList || !out || !oldList->tpl || oldList->tplItems == 0 || oldList->count < 0 ||
      (oldList->count > 0 && !oldList->names)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagMergeOldTemplate, status);
    return;
  }
  if (!newList || !newList->tpl || newList->tplItems == 0 || newList->count < 0 ||
      (newList->count > 0 && !newList->names)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagMergeNewTemplate, status);
    return;
  }
  StatusBlock blk;
  uint32_t oldItems = 0, oldSize = 0, newItems = 0, newSize = 0;
  // The spans and record sizes are measured from the templates; the copies below rely on them and
  // not on tplItems or valuesSize alone.
  TAVRO_DCONV_SIZE(oldList->tpl, oldList->tplItems, &oldItems, &oldSize, &blk);
  if (tavro_failed(&blk)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagMergeOldTemplate, status);
    return;
  }
  TAVRO_DCONV_SIZE(newList->tpl, newList->tplItems, &newItems, &newSize, &blk);
  if (tavro_failed(&blk)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagMergeNewTemplate, status);
    return;
  }
  // Added in 64 bits so that the sum cannot overflow before it is checked against INT32_MAX.
  uint64_t count = static_cast<uint64_t>(oldList->count) + newList->count;
  uint32_t width = oldList->nameWidth > newList->nameWidth ? oldList->nameWidth
                                                           : newList->nameWidth;
  uint64_t valuesSize = static_cast<uint64_t>(oldSize) + newSize;
  // The two templates share one item 0, hence the minus one: 4 and 3 items give 6, with the old
  // members at 1 to 3 and the new ones at 4 to 5.
  uint32_t items = oldItems + newItems - 1;
  ListBuffers b;
  if (count > INT32_MAX || valuesSize > UINT32_MAX ||
      !allocBuffers(&b, count, width, items, valuesSize)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrTagMergeNoMemory, status);
    return;
  }
  // Item 0 counts the top-level members of both, not their sub-items.
  b.tpl[0] = TavroTplItem{TAVRO_DT_STRUCT, 0, oldList->tpl[0].size + newList->tpl[0].size, 1};
  std::memcpy(b.tpl + 1, oldList->tpl + 1, (oldItems - 1) * sizeof(TavroTplItem));
  std::memcpy(b.tpl + oldItems, newList->tpl + 1, (newItems - 1) * sizeof(TavroTplItem));
  // The new tags' values start where the old template's record ends.
  if (oldList->values)
    std::memcpy(b.values, oldList->values,
                oldList->valuesSize < oldSize ? oldList->valuesSize : oldSize);

  // Old before new, the same order as the template members, so that tag, member and value keep the
  // same position. o runs through both lists: after 3 old tags the first new one lands in slot 3.
  const TagList *lists[2] = {oldList, newList};
  size_t o = 0;
  for (const TagList *l : lists) {
    for (int32_t i = 0; i < l->count; ++i, ++o) {
      putName(b.names + o * width, width, l->names + static_cast<size_t>(i) * l->nameWidth,
              l->nameWidth);
      if (l->pairs) std::memcpy(b.pairs + 2 * o, l->pairs + 2 * i, 8);
      if (l->deadbands) b.deadbands[o] = l->deadbands[i];
      // Statuses are taken from the old list only, even if the new one carries some.
      if (l == oldList && l->statuses) std::memcpy(b.statuses + 3 * o, l->statuses + 3 * i, 12);
    }
  }
  // Only now may the previous merge result go, since either input list can point into it.
  keep(&gMerged, b);
  describe(gMerged, static_cast<int32_t>(count), width, items,
           static_cast<uint32_t>(valuesSize), out);
}
