// GET and UNS replies: one body layout for both. The tag names end the
// message and are taken from their position to the message size: a stored
// reply may carry shorter names than its template says (dummy names).
#include <cstdlib>
#include <cstring>

#include "platform/tavro/internal.h"
#include "platform/tavro/message_layout.h"
#include "platform/tavro/tavro_build.h"

namespace tavro {
namespace {

constexpr uint32_t kHeadWords = 8;  // w1 w2 w3 list-id w5 w6 tag-count w8

// The pointers lead into the parsed message, not to copies, so they last only as long as its
// buffer. A failed parse may leave some of them set; they count only when parse_reply returned
// true.
struct ReplyView {
  uint32_t w[kHeadWords] = {};
  TavroTplItem *tpl = nullptr;
  uint32_t *pairs1 = nullptr;
  char *data = nullptr;
  uint32_t *statuses = nullptr;
  uint32_t *pairs2 = nullptr;
  char *names = nullptr;
  int32_t tag_count() const { return static_cast<int32_t>(w[6]); }
};

bool parse_reply(char *msg, ReplyView *v, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!msg) {
    fail(blk, TAVRO_E_ARG);
    return false;
  }
  BodyReader r;
  bool ok = open_body(msg, &r);
  for (uint32_t i = 0; ok && i < kHeadWords; ++i) v->w[i] = r.word();
  // Read as signed, a count of 0x80000000 or more is negative and refused here, before it sizes
  // anything.
  ok = ok && r.ok && v->tag_count() >= 0;
  if (ok) {
    uint64_t tags = static_cast<uint32_t>(v->tag_count());
    uint32_t record = 0;
    // The takes must keep the body's order, since each starts where the last one ended; the names
    // come last because tag_names claims all remaining bytes. With 3 tags, pairs1, statuses and
    // pairs2 cover 24, 36 and 24 bytes. One test of r.ok at the end is enough, as a failed take
    // makes the later ones fail.
    v->tpl = r.data_template(nullptr, &record);
    v->pairs1 = reinterpret_cast<uint32_t *>(r.take(tags * 8));
    v->data = r.take(record);
    v->statuses = reinterpret_cast<uint32_t *>(r.take(tags * 12));
    v->pairs2 = reinterpret_cast<uint32_t *>(r.take(tags * 8));
    v->names = r.tag_names(v->tag_count());
    ok = r.ok;
  }
  if (!ok) fail(blk, TAVRO_E_MALFORMED);
  return ok;
}

template <typename T>
void put(T *out, T value) {
  if (out) *out = value;
}

void put_reply(const ReplyView &v, bool ok, uint32_t *w1, uint32_t *w2, uint32_t *w3,
               int32_t *list_id, uint32_t *w5, uint32_t *w6, int32_t *tag_count, uint32_t *w8,
               TavroTplItem **data_tpl, uint32_t **pairs1, char **tag_names, char **data,
               uint32_t **statuses, uint32_t **pairs2) {
  // On failure the words keep what the caller had in them, while the pointers below become null,
  // so no stale pointer survives a bad message.
  if (ok) {
    put(w1, v.w[0]);
    put(w2, v.w[1]);
    put(w3, v.w[2]);
    put(list_id, static_cast<int32_t>(v.w[3]));
    put(w5, v.w[4]);
    put(w6, v.w[5]);
    put(tag_count, v.tag_count());
    put(w8, v.w[7]);
  }
  put(data_tpl, ok ? v.tpl : nullptr);
  put(pairs1, ok ? v.pairs1 : nullptr);
  put(tag_names, ok ? v.names : nullptr);
  put(data, ok ? v.data : nullptr);
  put(statuses, ok ? v.statuses : nullptr);
  put(pairs2, ok ? v.pairs2 : nullptr);
}

// The common input of both public builders. w is in body order, so w[6] is the tag count; a null
// pairs1, data, statuses or pairs2 is written as zeros.
struct ReplyParts {
  uint32_t trans_type;
  const TavroAddressing *addr;
  uint32_t w[kHeadWords];
  const char *names;
  uint32_t name_width;  // 0: the first name's length plus one
  const uint32_t *pairs1;
  const TavroTplItem *tpl;
  const char *data;
  const uint32_t *statuses;
  const uint32_t *pairs2;
};

// Null words still take up their space as zeros, which keeps the later parts at the offsets
// parse_reply expects.
void words_body(MessageWriter *w, const uint32_t *words, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) w->word(words ? words[i] : 0);
}

char *build_reply(const ReplyParts &p, StatusBlock *blk) {
  int32_t count = static_cast<int32_t>(p.w[6]);
  uint32_t width = p.name_width, n = 0, record = 0;
  // width goes in as the caller's value and comes back as the checked slot width, or 0 when there
  // are no tags.
  if (!check_tag_names(p.names, count, &width) || !template_size(p.tpl, &n, &record)) {
    fail(blk, TAVRO_E_ARG);
    return nullptr;
  }
  uint64_t tags = static_cast<uint32_t>(count);
  uint64_t names = tags * width;
  // Must equal the number of items written below: 1 + 8 + 5 + 3 + 1 + 4 + 3 + 1 = 26. Otherwise
  // open_body would look for the body in the wrong place.
  uint32_t items = 1 + kHeadWords + kDataTemplateItems + word_array_item_count(2) + 1 +
                   word_array_item_count(3) + word_array_item_count(2) + 1;
  // Must match the body bytes written below exactly. With 2 tags of width 5 and a 16-byte record
  // that is 32 + 16 + 16 + 24 + 16 + 10 = 114 bytes plus the data template. The 64-bit sum lets
  // new_message refuse an oversized reply; once it has accepted the size, the 32-bit casts below
  // lose nothing.
  uint64_t body = kHeadWords * 4 + uint64_t{n} * TAVRO_TPL_ITEM_SIZE + tags * 8 + record +
                  tags * 12 + tags * 8 + names;
  MessageWriter w;
  char *m = new_message(TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + body,
                        TAVRO_MT_REPLY, p.trans_type, p.addr, items, blk, &w);
  if (!m) return nullptr;
  // The 6 members after the head words are the data template, pairs1, the record, statuses, pairs2
  // and the names.
  w.item(TAVRO_DT_STRUCT, kHeadWords + 6, 1);
  for (uint32_t i = 0; i < kHeadWords; ++i) w.item(TAVRO_DT_INT32, 4, 1);
  w.data_template_items(n);
  w.word_array_items(static_cast<uint32_t>(tags), 2);
  w.item(TAVRO_DT_STRING, record, 1);  // the data record, laid out by the data template
  w.word_array_items(static_cast<uint32_t>(tags), 3);
  w.word_array_items(static_cast<uint32_t>(tags), 2);
  w.item(TAVRO_DT_STRING, static_cast<uint32_t>(names), 1);
  for (uint32_t i = 0; i < kHeadWords; ++i) w.word(p.w[i]);
  w.bytes(p.tpl, n * TAVRO_TPL_ITEM_SIZE);
  words_body(&w, p.pairs1, tags * 2);
  w.bytes(p.data, record);
  words_body(&w, p.statuses, tags * 3);
  words_body(&w, p.pairs2, tags * 2);
  w.bytes(p.names, static_cast<uint32_t>(names));
  return m;
}

// A null from leaves to as it was, which in TAVRO_SERVER_BLD_UNSREPLY means the zeros set by
// memset.
void copy_address(ServiceAddress *to, const ServiceAddress *from) {
  if (from) std::memcpy(to, from, sizeof *to);
}

struct DummyBlock {
  char *p = nullptr;
  size_t cap = 0;
  ~DummyBlock() { std::free(p); }
};
// One block per thread, so createDummyTags needs no lock; the destructor frees it when the thread
// ends.
thread_local DummyBlock t_dummy;

}  // namespace
}  // namespace tavro

extern "C" void TAVRO_SERVER_PARSE_GETREP(char *msg, uint32_t *w1, uint32_t *w2, uint32_t *w3,
                                          int32_t *list_id, uint32_t *w5, uint32_t *w6,
                                          int32_t *tag_count, uint32_t *w8,
                                          TavroTplItem **data_tpl, uint32_t **pairs1,
                                          char **tag_names, char **data, uint32_t **statuses,
                                          uint32_t **pairs2, StatusBlock *blk) {
  tavro::ReplyView v;
  bool ok = tavro::parse_reply(msg, &v, blk);
  tavro::put_reply(v, ok, w1, w2, w3, list_id, w5, w6, tag_count, w8, data_tpl, pairs1,
                   tag_names, data, statuses, pairs2);
}

extern "C" void TAVRO_SERVER_PARSE_UNSREP(char *msg, uint32_t *w1, uint32_t *w2, uint32_t *w3,
                                          int32_t *list_id, uint32_t *w5, uint32_t *w6,
                                          int32_t *tag_count, uint32_t *w8,
                                          TavroTplItem **data_tpl, uint32_t **pairs1,
                                          char **tag_names, char **data, uint32_t **statuses,
                                          uint32_t **pairs2, StatusBlock *blk) {
  tavro::ReplyView v;
  bool ok = tavro::parse_reply(msg, &v, blk);
  tavro::put_reply(v, ok, w1, w2, w3, list_id, w5, w6, tag_count, w8, data_tpl, pairs1,
                   tag_names, data, statuses, pairs2);
}

extern "C" char *TAVRO_SERVER_TAG(char *msg, int32_t index, StatusBlock *blk) {
  tavro::ReplyView v;
  if (!tavro::parse_reply(msg, &v, blk)) return nullptr;
  // With no tags this rejects every index, so strlen below has a first name to read.
  if (index < 0 || index >= v.tag_count()) {
    tavro::fail(blk, TAVRO_E_ARG);
    return nullptr;
  }
  // The first name sets the slot width: for "TAG1" it is 5, so index 2 starts at byte 10 of the
  // names. The result points into msg.
  size_t width = std::strlen(v.names) + 1;
  return v.names + static_cast<size_t>(index) * width;
}

extern "C" void TAVRO_SERVER_BLD_UNSREPLY(
    const ServiceAddress *msg_src, const ServiceAddress *msg_dest, const ServiceAddress *req_src,
    const ServiceAddress *rep_dest, uint32_t w5, uint32_t w6, int32_t list_id, uint32_t w8,
    int32_t tag_count, const char *names, const uint32_t *pairs1, const TavroTplItem *data_tpl,
    const char *data, const uint32_t *statuses, const uint32_t *pairs2, char **reply,
    StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!reply) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  *reply = nullptr;
  TavroAddressing a;
  std::memset(&a, 0, sizeof a);
  tavro::copy_address(&a.msg_src, msg_src);
  tavro::copy_address(&a.msg_dest, msg_dest);
  tavro::copy_address(&a.req_src, req_src);
  tavro::copy_address(&a.rep_dest, rep_dest);
  // The first three words go out as 0, and the name width of 0 makes check_tag_names measure the
  // first name.
  tavro::ReplyParts p{TAVRO_TT_UNS,
                      &a,
                      {0, 0, 0, static_cast<uint32_t>(list_id), w5, w6,
                       static_cast<uint32_t>(tag_count), w8},
                      names,
                      0,
                      pairs1,
                      data_tpl,
                      data,
                      statuses,
                      pairs2};
  *reply = tavro::build_reply(p, blk);
}

extern "C" void TAVRO_BLD_REPLY(uint32_t trans_type, const TavroReply *r, char **msg,
                                StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  // Cleared before the checks, so the caller finds null after a failure.
  if (msg) *msg = nullptr;
  if (!r || !msg || (trans_type != TAVRO_TT_GET && trans_type != TAVRO_TT_UNS)) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  tavro::ReplyParts p{trans_type,
                      &r->addr,
                      {r->w1, r->w2, r->w3, static_cast<uint32_t>(r->list_id), r->w5, r->w6,
                       static_cast<uint32_t>(r->tags.count), r->w8},
                      r->tags.names,
                      r->tags.name_width,
                      r->tags.pairs,
                      r->tags.data_tpl,
                      r->data,
                      r->statuses,
                      r->pairs2};
  *msg = tavro::build_reply(p, blk);
}

// The result belongs to the thread's block: the caller must not free it, and the next successful
// call on the same thread overwrites it and may move it. Three slots of "TAG" take 12 bytes,
// terminators included.
extern "C" char *createDummyTags(int32_t count, const char *name) {
  if (count <= 0 || !name) return nullptr;
  size_t width = std::strlen(name) + 1;
  uint64_t size = static_cast<uint64_t>(count) * width;
  if (size > tavro::kMaxMessageSize) return nullptr;
  tavro::DummyBlock &b = tavro::t_dummy;
  if (b.cap < size) {
    char *p = static_cast<char *>(std::realloc(b.p, static_cast<size_t>(size)));
    // A failed realloc leaves the old block valid and still held by b.
    if (!p) return nullptr;
    b.p = p;
    b.cap = static_cast<size_t>(size);
  }
  for (int32_t i = 0; i < count; ++i) std::memcpy(b.p + static_cast<size_t>(i) * width, name, width);
  return b.p;
}
