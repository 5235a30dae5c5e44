// Data templates: how many items a template spans and how many bytes the
// record it describes takes. Items are read byte by byte, since a template
// inside a message need not be aligned.
#include "platform/tavro/internal.h"
#include "platform/tavro/message_layout.h"

namespace tavro {
namespace {

constexpr int kMaxDepth = 16;

struct Walk {
  const char *base;
  uint32_t max_items;
  uint32_t next;  // the next item to read
};

// Bytes of one element of a non-structure type; false for an unknown type.
bool element_size(uint16_t type, uint32_t size_field, uint64_t *bytes) {
  switch (type) {
    case TAVRO_DT_FLOAT: *bytes = 4; return true;
    case TAVRO_DT_INT16: *bytes = 2; return true;
    case TAVRO_DT_STRING: *bytes = size_field; return true;
    case TAVRO_DT_INT32: *bytes = 4; return true;
    case TAVRO_DT_DOUBLE: *bytes = 8; return true;
    case TAVRO_DT_BYTES8: *bytes = 8; return true;
    default: return false;
  }
}

// Reads the item at w->next with everything nested in it; *bytes receives
// count x element bytes. Every item read is below max_items, so the walk
// ends within the template whatever its size fields claim.
bool walk_item(Walk *w, int depth, uint64_t *bytes) {
  if (w->next >= w->max_items) return false;
  const char *it = w->base + static_cast<size_t>(w->next) * TAVRO_TPL_ITEM_SIZE;
  uint16_t type = rd16(it);
  uint32_t size = rd32(it + 4);
  uint32_t count = rd32(it + 8);
  ++w->next;
  uint64_t elem = 0;
  if (type == TAVRO_DT_STRUCT) {
    if (depth >= kMaxDepth) return false;
    for (uint32_t m = 0; m < size; ++m) {
      uint64_t member = 0;
      if (!walk_item(w, depth + 1, &member)) return false;
      elem += member;
      if (elem > kMaxRecordSize) return false;
    }
  } else if (!element_size(type, size, &elem)) {
    return false;
  }
  // elem <= 64 MiB and count < 2^32: the product fits in 64 bits.
  *bytes = elem * count;
  return *bytes <= kMaxRecordSize;
}

bool walk_template(const char *tpl, uint32_t max_items, uint32_t *items,
                   uint32_t *record_size) {
  if (max_items == 0 || rd16(tpl) != TAVRO_DT_STRUCT) return false;
  Walk w{tpl, max_items, 0};
  uint64_t bytes = 0;
  if (!walk_item(&w, 0, &bytes)) return false;
  *items = w.next;
  *record_size = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

bool template_size(const TavroTplItem *tpl, uint32_t *items, uint32_t *record_size) {
  return tpl && walk_template(reinterpret_cast<const char *>(tpl), kMaxTplItems, items,
                              record_size);
}

TavroTplItem *BodyReader::data_template(uint32_t *items, uint32_t *record_size) {
  if (!ok) return nullptr;
  uint32_t n = 0, rec = 0;
  if (left() < TAVRO_TPL_ITEM_SIZE ||
      !walk_template(msg + pos, left() / TAVRO_TPL_ITEM_SIZE, &n, &rec)) {
    ok = false;
    return nullptr;
  }
  char *p = take(static_cast<uint64_t>(n) * TAVRO_TPL_ITEM_SIZE);
  if (items) *items = n;
  if (record_size) *record_size = rec;
  return reinterpret_cast<TavroTplItem *>(p);
}

}  // namespace tavro

extern "C" void TAVRO_DCONV_SIZE(const TavroTplItem *tpl, uint32_t max_items, uint32_t *items,
                                 uint32_t *record_size, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!tpl) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  uint32_t n = 0, rec = 0;
  if (!tavro::walk_template(reinterpret_cast<const char *>(tpl), max_items, &n, &rec)) {
    tavro::fail(blk, TAVRO_E_MALFORMED);
    return;
  }
  if (items) *items = n;
  if (record_size) *record_size = rec;
}
