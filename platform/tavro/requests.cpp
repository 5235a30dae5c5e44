// GET, DECL and CANC requests: parsers for what arrives, builders for
// clients and gateways. All three bodies start with the same seven fields.
#include <cstring>

#include "platform/tavro/internal.h"
#include "platform/tavro/message_layout.h"
#include "platform/tavro/tavro_build.h"

namespace tavro {
namespace {

constexpr uint32_t kDeviceLen = 32;
// Six 4-byte words plus the 32-byte device make 56 bytes. The builders size a message from this
// and from kHeadItems before writing anything, so both must change together with head_items,
// head_body and read_head.
constexpr uint32_t kHeadBytes = 6 * 4 + kDeviceLen;
constexpr uint32_t kHeadItems = 7;

// first, second, list id, device, fifth, tag count, seventh (the
// frequency, or an unused word in a cancel).
struct RequestHead {
  uint32_t first = 0, second = 0;
  int32_t list_id = 0;
  char *device = nullptr;
  uint32_t fifth = 0;
  int32_t tag_count = 0;
  uint32_t seventh = 0;
};

// What parse_request found in one body. The pointers stay as the reader returned them, with no
// copy made here. A section the request does not carry keeps its null: a cancel has no tpl, only a
// declaration has deadbands and declared, and pairs needs a nonzero first word.
struct RequestView {
  RequestHead head;
  TavroTplItem *tpl = nullptr;
  TavroDeadband *deadbands = nullptr;
  char *declared = nullptr;
  uint32_t *pairs = nullptr;
  char *names = nullptr;
};

enum class Kind { kGet, kDecl, kCanc };

// Reads the fields in the order head_body writes them and tests the reader once, after the last. A
// negative tag count is refused here because parse_request uses the count to work out section
// lengths.
bool read_head(BodyReader *r, RequestHead *h) {
  h->first = r->word();
  h->second = r->word();
  h->list_id = static_cast<int32_t>(r->word());
  h->device = r->take(kDeviceLen);
  h->fifth = r->word();
  h->tag_count = static_cast<int32_t>(r->word());
  h->seventh = r->word();
  return r->ok && h->tag_count >= 0;
}

// Walks the body in wire order: head, data template, deadbands and declared address for a
// declaration, pairs, names. Each section starts where the previous one ended, so a step skipped
// or moved here misplaces everything after it. With 3 tags and a nonzero first word, a declaration
// has 24 bytes of deadbands, the address, then 24 bytes of pairs before the names.
bool parse_request(char *msg, Kind kind, RequestView *v, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!msg) {
    fail(blk, TAVRO_E_ARG);
    return false;
  }
  BodyReader r;
  bool ok = open_body(msg, &r) && read_head(&r, &v->head);
  // Widened so that the products below are formed in 64 bits: 536870912 tags times 8 is
  // 4294967296, which 32 bits would wrap to 0.
  uint64_t tags = ok ? static_cast<uint32_t>(v->head.tag_count) : 0;
  if (ok && kind != Kind::kCanc) {
    v->tpl = r.data_template(nullptr, nullptr);
    if (kind == Kind::kDecl) {
      v->deadbands = reinterpret_cast<TavroDeadband *>(r.take(tags * 8));
      v->declared = r.take(sizeof(ServiceAddress));
    }
    // No field announces the pairs; a nonzero first word is the signal, and the GET and DECL
    // builders apply the same test.
    if (v->head.first != 0) v->pairs = reinterpret_cast<uint32_t *>(r.take(tags * 8));
  }
  if (ok) v->names = r.tag_names(v->head.tag_count);
  if (ok && r.ok) return true;
  fail(blk, TAVRO_E_MALFORMED);
  return false;
}

// A null output pointer means the caller does not want that value.
template <typename T>
void put(T *out, T value) {
  if (out) *out = value;
}

// After a failed parse the caller's head variables keep their old values, while the entry points
// still set their pointer outputs to null. The device is copied as exactly 32 bytes with no
// terminator added, so the caller's buffer must hold that many.
void put_head(const RequestView &v, bool ok, uint32_t *first, uint32_t *second,
              int32_t *list_id, char *device, uint32_t *fifth, int32_t *tag_count) {
  if (!ok) return;
  put(first, v.head.first);
  put(second, v.head.second);
  put(list_id, v.head.list_id);
  if (device) std::memcpy(device, v.head.device, kDeviceLen);
  put(fifth, v.head.fifth);
  put(tag_count, v.head.tag_count);
}

// ---- building ----

bool check_request(const TavroRequest *r, char **msg, bool needs_template, uint32_t *width,
                   uint32_t *tpl_items, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  // Cleared before validation, so a build that fails at any later point leaves the caller with
  // null.
  if (msg) *msg = nullptr;
  *width = r ? r->tags.name_width : 0;
  uint32_t record = 0;
  // The order matters: r and msg are tested before r->tags is used. A cancel skips the template
  // test, which leaves the item count at the caller's 0.
  if (!r || !msg || !check_tag_names(r->tags.names, r->tags.count, width) ||
      (needs_template && !template_size(r->tags.data_tpl, tpl_items, &record))) {
    fail(blk, TAVRO_E_ARG);
    return false;
  }
  return true;
}

void head_items(MessageWriter *w) {
  w->item(TAVRO_DT_INT32, 4, 1);           // first word
  w->item(TAVRO_DT_INT32, 4, 1);           // second word
  w->item(TAVRO_DT_INT32, 4, 1);           // list id
  w->item(TAVRO_DT_STRING, kDeviceLen, 1); // device
  w->item(TAVRO_DT_INT32, 4, 1);           // fifth word
  w->item(TAVRO_DT_INT32, 4, 1);           // tag count
  w->item(TAVRO_DT_INT32, 4, 1);           // frequency or unused word
}

// second and seventh are parameters because they depend on the request: a GET passes 1 and the
// frequency, a declaration its own second word and the frequency, a cancel its second word and 0.
void head_body(MessageWriter *w, const TavroRequest *r, uint32_t second, uint32_t seventh) {
  w->word(r->first);
  w->word(second);
  w->word(static_cast<uint32_t>(r->list_id));
  w->bytes(r->device, kDeviceLen);
  w->word(r->fifth);
  w->word(static_cast<uint32_t>(r->tags.count));
  w->word(seventh);
}

// Two words per tag. Null pairs are written as zeros, since the nonzero first word has already
// promised the section and the body size includes it.
void pairs_body(MessageWriter *w, const uint32_t *pairs, uint32_t tags) {
  for (uint64_t i = 0; i < static_cast<uint64_t>(tags) * 2; ++i) w->word(pairs ? pairs[i] : 0);
}

// Eight bytes per tag, zeros when there are no deadbands. The value's bits are copied, not
// converted: a float 1.5 goes out as the word 0x3FC00000.
void deadbands_body(MessageWriter *w, const TavroDeadband *d, uint32_t tags) {
  for (uint32_t i = 0; i < tags; ++i) {
    uint32_t bits = 0;
    if (d) std::memcpy(&bits, &d[i].value, 4);
    w->word(d ? d[i].kind : 0);
    w->word(bits);
  }
}

// The names go out as one block of count times width bytes, without separators.
void names_body(MessageWriter *w, const TavroTagList &t, uint32_t width) {
  w->bytes(t.names, static_cast<uint32_t>(t.count) * width);
}

}  // namespace
}  // namespace tavro

using tavro::Kind;
using tavro::MessageWriter;
using tavro::RequestView;

extern "C" void TAVRO_SERVER_PARSE_GETREQ(char *msg, uint32_t *first, uint32_t *second,
                                          int32_t *list_id, char *device, uint32_t *fifth,
                                          int32_t *tag_count, int32_t *frequency,
                                          TavroTplItem **data_tpl, uint32_t **tag_pairs,
                                          char **tag_names, StatusBlock *blk) {
  RequestView v;
  bool ok = tavro::parse_request(msg, Kind::kGet, &v, blk);
  tavro::put_head(v, ok, first, second, list_id, device, fifth, tag_count);
  if (ok) tavro::put(frequency, static_cast<int32_t>(v.head.seventh));
  tavro::put(data_tpl, ok ? v.tpl : nullptr);
  tavro::put(tag_pairs, ok ? v.pairs : nullptr);
  tavro::put(tag_names, ok ? v.names : nullptr);
}

// The declared address is copied into the caller's struct, whereas template, deadbands, pairs and
// names are handed out as pointers.
extern "C" void TAVRO_SERVER_PARSE_DECLREQ(char *msg, uint32_t *first, uint32_t *second,
                                           int32_t *list_id, char *device, uint32_t *fifth,
                                           int32_t *tag_count, int32_t *frequency,
                                           TavroTplItem **data_tpl, TavroDeadband **deadbands,
                                           ServiceAddress *declared, uint32_t **tag_pairs,
                                           char **tag_names, StatusBlock *blk) {
  RequestView v;
  bool ok = tavro::parse_request(msg, Kind::kDecl, &v, blk);
  tavro::put_head(v, ok, first, second, list_id, device, fifth, tag_count);
  if (ok) tavro::put(frequency, static_cast<int32_t>(v.head.seventh));
  if (ok && declared) std::memcpy(declared, v.declared, sizeof(ServiceAddress));
  tavro::put(data_tpl, ok ? v.tpl : nullptr);
  tavro::put(deadbands, ok ? v.deadbands : nullptr);
  tavro::put(tag_pairs, ok ? v.pairs : nullptr);
  tavro::put(tag_names, ok ? v.names : nullptr);
}

// A cancel carries no pairs even when its first word is nonzero, matching TAVRO_BLD_CANCREQ.
extern "C" void TAVRO_SERVER_PARSE_CANCREQ(char *msg, uint32_t *first, uint32_t *second,
                                           int32_t *list_id, char *device, uint32_t *fifth,
                                           int32_t *tag_count, int32_t *unused,
                                           char **tag_names, StatusBlock *blk) {
  RequestView v;
  bool ok = tavro::parse_request(msg, Kind::kCanc, &v, blk);
  tavro::put_head(v, ok, first, second, list_id, device, fifth, tag_count);
  if (ok) tavro::put(unused, static_cast<int32_t>(v.head.seventh));
  tavro::put(tag_names, ok ? v.names : nullptr);
}

// The template is the one the Store Process builds for a polled
// declaration: 14 items, 17 when tag pairs are carried.
extern "C" void TAVRO_BLD_GETREQ(const TavroRequest *r, char **msg, StatusBlock *blk) {
  uint32_t width = 0, n = 0;
  if (!tavro::check_request(r, msg, true, &width, &n, blk)) return;
  uint32_t tags = static_cast<uint32_t>(r->tags.count);
  bool with_pairs = r->first != 0;
  uint64_t names = static_cast<uint64_t>(tags) * width;
  uint32_t items = 1 + tavro::kHeadItems + tavro::kDataTemplateItems +
                   (with_pairs ? tavro::word_array_item_count(2) : 0) + 1;
  uint64_t body = tavro::kHeadBytes + uint64_t{n} * TAVRO_TPL_ITEM_SIZE +
                  (with_pairs ? uint64_t{tags} * 8 : 0) + names;
  MessageWriter w;
  char *m = tavro::new_message(TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + body,
                               TAVRO_MT_REQ, TAVRO_TT_GET, &r->addr, items, blk, &w);
  if (!m) return;
  // Direct members only: seven head fields, the data template and the names make 9, the pairs a
  // tenth. The items variable also counts nested items and this struct itself.
  w.item(TAVRO_DT_STRUCT, with_pairs ? 10 : 9, 1);
  tavro::head_items(&w);
  w.data_template_items(n);
  if (with_pairs) w.word_array_items(tags, 2);
  w.item(TAVRO_DT_STRING, static_cast<uint32_t>(names), 1);
  // The second word of a GET is fixed at 1; r->second is not sent.
  tavro::head_body(&w, r, 1, static_cast<uint32_t>(r->frequency));
  w.bytes(r->tags.data_tpl, n * TAVRO_TPL_ITEM_SIZE);
  if (with_pairs) tavro::pairs_body(&w, r->tags.pairs, tags);
  tavro::names_body(&w, r->tags, width);
  *msg = m;
}

extern "C" void TAVRO_BLD_DECLREQ(const TavroRequest *r, char **msg, StatusBlock *blk) {
  uint32_t width = 0, n = 0;
  if (!tavro::check_request(r, msg, true, &width, &n, blk)) return;
  uint32_t tags = static_cast<uint32_t>(r->tags.count);
  bool with_pairs = r->first != 0;
  uint64_t names = static_cast<uint64_t>(tags) * width;
  // head, data template, deadbands, declared address, [pairs], names
  uint32_t items = 1 + tavro::kHeadItems + tavro::kDataTemplateItems + 3 + 3 +
                   (with_pairs ? tavro::word_array_item_count(2) : 0) + 1;
  // With 10 tags, names 16 wide and pairs, this is 56 + 80 + 80 + 160 = 376 bytes, plus the
  // template items and the address.
  uint64_t body = tavro::kHeadBytes + uint64_t{n} * TAVRO_TPL_ITEM_SIZE + uint64_t{tags} * 8 +
                  sizeof(ServiceAddress) + (with_pairs ? uint64_t{tags} * 8 : 0) + names;
  MessageWriter w;
  char *m = tavro::new_message(TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + body,
                               TAVRO_MT_REQ, TAVRO_TT_DECL, &r->addr, items, blk, &w);
  if (!m) return;
  // Deadbands and declared address count as one member each here, though each takes three items in
  // the total above.
  w.item(TAVRO_DT_STRUCT, with_pairs ? 12 : 11, 1);
  tavro::head_items(&w);
  w.data_template_items(n);
  w.item(TAVRO_DT_STRUCT, 2, tags);  // deadbands: kind, value
  w.item(TAVRO_DT_INT32, 4, 1);
  w.item(TAVRO_DT_FLOAT, 4, 1);
  w.item(TAVRO_DT_STRUCT, 2, 1);  // declared address: node, service
  w.item(TAVRO_DT_STRING, TAVRO_NAME_LEN, 1);
  w.item(TAVRO_DT_STRING, TAVRO_NAME_LEN, 1);
  if (with_pairs) w.word_array_items(tags, 2);
  w.item(TAVRO_DT_STRING, static_cast<uint32_t>(names), 1);
  tavro::head_body(&w, r, r->second, static_cast<uint32_t>(r->frequency));
  w.bytes(r->tags.data_tpl, n * TAVRO_TPL_ITEM_SIZE);
  tavro::deadbands_body(&w, r->tags.deadbands, tags);
  // Copied whole, so ServiceAddress must stay laid out as the two name strings described by the
  // items above.
  w.bytes(&r->declared, sizeof(ServiceAddress));
  if (with_pairs) tavro::pairs_body(&w, r->tags.pairs, tags);
  tavro::names_body(&w, r->tags, width);
  *msg = m;
}

// Needs neither a data template nor a frequency: the message is the head, with 0 as its seventh
// word, followed by the names.
extern "C" void TAVRO_BLD_CANCREQ(const TavroRequest *r, char **msg, StatusBlock *blk) {
  uint32_t width = 0, n = 0;
  if (!tavro::check_request(r, msg, false, &width, &n, blk)) return;
  uint64_t names = static_cast<uint64_t>(r->tags.count) * width;
  uint32_t items = 1 + tavro::kHeadItems + 1;
  MessageWriter w;
  char *m = tavro::new_message(
      TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + tavro::kHeadBytes + names,
      TAVRO_MT_REQ, TAVRO_TT_CANC, &r->addr, items, blk, &w);
  if (!m) return;
  w.item(TAVRO_DT_STRUCT, 8, 1);
  tavro::head_items(&w);
  w.item(TAVRO_DT_STRING, static_cast<uint32_t>(names), 1);
  tavro::head_body(&w, r, r->second, 0);
  tavro::names_body(&w, r->tags, width);
  *msg = m;
}
