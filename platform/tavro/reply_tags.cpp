/*
 * Turns one GET or UNS reply into tag names paired with typed values. DecodeReplyTags checks the
 * header, lets the library's parser locate the template, the names and the data record, and
 * measures the template before anything walks it. valuesOf then steps through template items and
 * data bytes together, giving single elements to scalarValue and keeping structures and arrays as
 * raw bytes. Names and values meet only by index, so a record that ends early leaves the later
 * tags named but without a value.
 */
#include "platform/tavro/reply_tags.h"

#include <cstring>

#include "platform/tavro/bytes.h"

namespace {

TavroTplItem itemAt(const char *tpl, size_t i) {
  TavroTplItem it;
  // Copied out with memcpy because tpl points into message bytes, which need not be aligned for a
  // TavroTplItem.
  std::memcpy(&it, tpl + i * TAVRO_TPL_ITEM_SIZE, sizeof it);
  return it;
}

// An unknown type is taken as a word, as the conversion takes it.
uint32_t elementBytes(const TavroTplItem &it) {
  switch (it.type) {
    case TAVRO_DT_INT16: return 2;
    case TAVRO_DT_STRING: return it.size;
    case TAVRO_DT_DOUBLE:
    case TAVRO_DT_BYTES8: return 8;
    default: return 4;
  }
}

void scalarValue(const TavroTplItem &it, const char *p, ReplyTagValue *v) {
  if (it.type == TAVRO_DT_INT32) {
    v->form = ReplyTagValue::Form::kInteger;
    // The signed cast makes 0xFFFFFFFF read as -1, not 4294967295.
    v->integer = static_cast<int32_t>(tavro::rd32(p));
  } else if (it.type == TAVRO_DT_INT16) {
    v->form = ReplyTagValue::Form::kInteger;
    v->integer = static_cast<int16_t>(tavro::rd16(p));
  } else if (it.type == TAVRO_DT_FLOAT) {
    float f;
    std::memcpy(&f, p, sizeof f);
    v->form = ReplyTagValue::Form::kReal;
    v->real = static_cast<double>(f);
  } else if (it.type == TAVRO_DT_DOUBLE) {
    v->form = ReplyTagValue::Form::kReal;
    std::memcpy(&v->real, p, sizeof v->real);
  } else if (it.type == TAVRO_DT_STRING) {
    v->form = ReplyTagValue::Form::kText;
    // A text that fills its field has no NUL, so the field's size bounds the search.
    v->bytes.assign(p, strnlen(p, it.size));
  } else {
    v->form = ReplyTagValue::Form::kBytes;
    v->bytes.assign(p, elementBytes(it));
  }
}

// The value of every top-level member of the data record, in order, at
// most wanted of them.
std::vector<ReplyTagValue> valuesOf(const char *tpl, size_t maxItems, const char *data,
                                    size_t dataLen, size_t wanted) {
  std::vector<ReplyTagValue> out;
  if (maxItems == 0) return out;
  // Item 0 describes the record itself: count is its repetitions and size its members, so count 2
  // and size 3 give at most six values. Each repetition restarts at item 1 while offset runs on.
  TavroTplItem head = itemAt(tpl, 0);
  size_t offset = 0;
  for (uint32_t rep = 0; rep < head.count && out.size() < wanted; ++rep) {
    size_t idx = 1;
    for (uint32_t m = 0; m < head.size && out.size() < wanted && idx < maxItems; ++m) {
      TavroTplItem it = itemAt(tpl, idx);
      uint64_t bytes = 0;
      size_t span = 1;
      if (it.type == TAVRO_DT_STRUCT) {
        uint32_t items = 0, size = 0;
        StatusBlock blk;
        // A structure's own items follow it in the template, so the library counts them; idx must
        // skip them all or they would be read as members of the outer record.
        TAVRO_DCONV_SIZE(reinterpret_cast<const TavroTplItem *>(tpl + idx * TAVRO_TPL_ITEM_SIZE),
                         static_cast<uint32_t>(maxItems - idx), &items, &size, &blk);
        if (tavro_failed(&blk) || items == 0) return out;
        bytes = size;
        span = items;
      } else {
        // Widened first: 65536 bytes times 65536 elements would wrap to 0 in 32 bits and pass the
        // length check below.
        bytes = static_cast<uint64_t>(elementBytes(it)) * it.count;
      }
      if (offset + bytes > dataLen) return out;
      const char *p = data + offset;
      ReplyTagValue v;
      v.type = it.type;
      v.count = it.count;
      if (it.type != TAVRO_DT_STRUCT && it.count == 1) {
        scalarValue(it, p, &v);
      } else {
        v.form = ReplyTagValue::Form::kBytes;
        v.bytes.assign(p, static_cast<size_t>(bytes));
      }
      out.push_back(std::move(v));
      offset += static_cast<size_t>(bytes);
      idx += span;
    }
  }
  return out;
}

}  // namespace

bool DecodeReplyTags(const char *msg, uint32_t size, ReplyTags *out) {
  *out = ReplyTags{};
  if (msg == nullptr || size < TAVRO_HDR_SIZE || tavro::rd32(msg + TAVRO_OFF_SIZE) != size)
    return false;
  if (tavro::rd32(msg + TAVRO_OFF_MSGTYPE) != TAVRO_MT_REPLY) return false;
  out->transType = tavro::rd32(msg + TAVRO_OFF_TRANSTYPE);
  if (out->transType != TAVRO_TT_GET && out->transType != TAVRO_TT_UNS) return false;
  out->trans = tavro::rd32(msg + TAVRO_OFF_TRANSNUM);
  // The parser only reads, within the header's size.
  char *m = const_cast<char *>(msg);
  std::memcpy(&out->src, TAVRO_SERVER_MSGSRC(m), sizeof out->src);
  int32_t count = 0;
  TavroTplItem *tpl = nullptr;
  char *names = nullptr, *data = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_PARSE_GETREP(m, nullptr, nullptr, nullptr, &out->listId, nullptr, nullptr, &count,
                            nullptr, &tpl, nullptr, &names, &data, nullptr, nullptr, &blk);
  if (tavro_failed(&blk) || tpl == nullptr || names == nullptr || data == nullptr) return false;
  const char *end = msg + size;
  const char *t = reinterpret_cast<const char *>(tpl);
  // Only an upper bound, the whole items that fit before the message ends; TAVRO_DCONV_SIZE then
  // gives the template's real length in items.
  size_t maxItems = static_cast<size_t>(end - t) / TAVRO_TPL_ITEM_SIZE;
  uint32_t items = 0, record = 0;
  TAVRO_DCONV_SIZE(tpl, static_cast<uint32_t>(maxItems), &items, &record, &blk);
  if (tavro_failed(&blk) || record > static_cast<size_t>(end - data)) return false;
  std::vector<ReplyTagValue> values = valuesOf(t, items, data, record, static_cast<size_t>(count));
  // The first name's length sets the slot width for all: names padded to 8 characters give width 9
  // with the NUL, so the third name starts at 18.
  size_t width = count > 0 ? strnlen(names, static_cast<size_t>(end - names)) + 1 : 0;
  for (int32_t i = 0; i < count; ++i) {
    const char *slot = names + static_cast<size_t>(i) * width;
    size_t n = strnlen(slot, width), b = 0;
    while (b < n && slot[b] == ' ') ++b;
    while (n > b && slot[n - 1] == ' ') --n;
    ReplyTagValue v = static_cast<size_t>(i) < values.size() ? std::move(values[i]) : ReplyTagValue{};
    v.name.assign(slot + b, n - b);
    out->tags.push_back(std::move(v));
  }
  return true;
}

std::string DataTypeName(uint32_t type) {
  switch (type) {
    case TAVRO_DT_FLOAT: return "float";
    case TAVRO_DT_INT16: return "int16";
    case TAVRO_DT_STRING: return "string";
    case TAVRO_DT_INT32: return "int32";
    case TAVRO_DT_DOUBLE: return "double";
    case TAVRO_DT_BYTES8: return "bytes8";
    case TAVRO_DT_STRUCT: return "struct";
    default: return "type" + std::to_string(type);
  }
}
