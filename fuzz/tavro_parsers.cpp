// One fuzz target for every message parser and the template walk. The input
// is a message; half of the time (bit 0 of the unused half-word at offset 2)
// its MsgSize is set to the input's length, otherwise the parser gets a
// buffer of exactly MsgSize bytes, as the transport hands it over. What a
// parser accepts is then read to its end, so a wrong bound shows up under
// AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"

namespace {

// A claimed size can be near 4 GiB; this cap keeps the buffer allocated for one input to 1 MiB
// unless the input itself is longer.
constexpr uint32_t kLargest = 1u << 20;  // beyond this, the size is patched
volatile uint32_t g_sink;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Storing the sum in a volatile keeps the reads from being optimised away, so AddressSanitizer
// sees each byte being loaded.
void touch(const char *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(p[i]);
  g_sink = s;
}

uint32_t rd32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// n <= len is tested before the subtraction, which would otherwise wrap. With len 20 and n 8,
// offsets 0 to 12 pass and 13 fails; an empty range at the very end passes.
bool in(const char *msg, size_t len, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  return c >= msg && n <= len && c - msg <= static_cast<ptrdiff_t>(len - n);
}

// Items and record size of an accepted template, which must lie in the message.
uint32_t template_record(const char *msg, size_t len, const TavroTplItem *t, uint32_t *items) {
  const char *c = reinterpret_cast<const char *>(t);
  check(in(msg, len, c, 12));
  uint32_t record = 0;
  StatusBlock b;
  // The item limit is the number of whole 12-byte items from t to the message's end: t at offset
  // 40 of 100 bytes gives 60 / 12 = 5.
  TAVRO_DCONV_SIZE(t, static_cast<uint32_t>((msg + len - c) / 12), items, &record, &b);
  check(!tavro_failed(&b));
  check(in(msg, len, c, size_t{*items} * 12));
  return record;
}

void touch_names(const char *msg, size_t len, const char *names, int32_t count) {
  if (count == 0) return;
  // The first name's length sets the stride for all of them: "TAG0" gives 5, so three names must
  // have 15 bytes inside the message.
  size_t w = std::strlen(names) + 1;
  check(in(msg, len, names, w * static_cast<size_t>(count)));
  for (int32_t i = 0; i < count; ++i) touch(names + i * w, std::strlen(names + i * w));
}

void requests(char *m, size_t len) {
  StatusBlock b;
  uint32_t first = 0;
  int32_t count = 0;
  TavroTplItem *t = nullptr;
  TavroDeadband *d = nullptr;
  ServiceAddress decl;
  uint32_t *pairs = nullptr;
  char *names = nullptr, dev[32];
  TAVRO_SERVER_PARSE_GETREQ(m, &first, nullptr, nullptr, dev, nullptr, &count, nullptr, &t,
                            &pairs, &names, &b);
  if (!tavro_failed(&b)) {
    uint32_t items = 0;
    template_record(m, len, t, &items);
    if (first) check(pairs && in(m, len, pairs, size_t(count) * 8));
    touch_names(m, len, names, count);
  } else {
    // These pointers start out null, so a refused parse must leave them null or reset them.
    check(!t && !pairs && !names);
  }
  TAVRO_SERVER_PARSE_DECLREQ(m, &first, nullptr, nullptr, dev, nullptr, &count, nullptr, &t, &d,
                             &decl, &pairs, &names, &b);
  if (!tavro_failed(&b)) {
    uint32_t items = 0;
    template_record(m, len, t, &items);
    check(in(m, len, d, size_t(count) * 8));
    touch(reinterpret_cast<char *>(d), size_t(count) * 8);
    touch_names(m, len, names, count);
  }
  TAVRO_SERVER_PARSE_CANCREQ(m, nullptr, nullptr, nullptr, dev, nullptr, &count, nullptr, &names,
                             &b);
  if (!tavro_failed(&b)) touch_names(m, len, names, count);
}

void replies(char *m, size_t len, unsigned index) {
  StatusBlock b;
  int32_t count = 0;
  TavroTplItem *t = nullptr;
  uint32_t *p1 = nullptr, *st = nullptr, *p2 = nullptr;
  char *names = nullptr, *data = nullptr;
  for (auto fn : {TAVRO_SERVER_PARSE_GETREP, TAVRO_SERVER_PARSE_UNSREP}) {
    fn(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, &t, &p1, &names,
       &data, &st, &p2, &b);
    if (tavro_failed(&b)) {
      // The pointers outlive the loop pass: after an accepted GETREP parse they are still set when
      // UNSREP runs, so a refusal there must clear them.
      check(!t && !p1 && !names && !data && !st && !p2);
      continue;
    }
    uint32_t items = 0, record = template_record(m, len, t, &items);
    check(in(m, len, data, record));
    touch(data, record);
    // Each tag has 12 bytes of statuses and 8 bytes in p2, so three tags read 36 and 24 bytes.
    touch(reinterpret_cast<char *>(st), size_t(count) * 12);
    touch(reinterpret_cast<char *>(p2), size_t(count) * 8);
    touch_names(m, len, names, count);
  }
  char *tag = TAVRO_SERVER_TAG(m, static_cast<int32_t>(index), &b);
  if (tag) touch(tag, std::strlen(tag));
}

void notifications(char *m, size_t len) {
  StatusBlock b;
  uint32_t cmd = 0, body_len = 0;
  char *body = nullptr;
  TAVRO_SERVER_PARSE_MSG(m, &cmd, &body_len, nullptr, &body, &b);
  if (!tavro_failed(&b)) {
    check(body_len >= 4 && in(m, len, body, body_len));
    // The text starts after the body's first four bytes, and strlen has no bound of its own, so an
    // unterminated text shows up as a read past the buffer.
    if (cmd == TAVRO_CMD_NEW_STORE_FILE) touch(body + 4, std::strlen(body + 4));
  }
  ServiceAddress src;
  int32_t length = 0;
  TAVRO_SERVER_PARSE_TPL_MSG(m, &cmd, &src, nullptr, &length, &body, &b);
  // A negative length becomes a huge size_t and fails the n <= len test.
  if (!tavro_failed(&b)) check(in(m, len, body, static_cast<size_t>(length)));
  int32_t code = 0, paused = 0;
  TAVRO_MGMT_PARSE_REPLY(m, &code, &paused, &b);
  char *reply = nullptr;
  TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(m, &b, 1, &reply, &b);
  TAVRO_SERVER_FREEMSG(reply);
}

void template_walk(const uint8_t *data, size_t size) {
  // The extra item holds a partial tail: 30 bytes are copied into three items (36 bytes), yet the
  // walk is told of only two.
  std::vector<TavroTplItem> tpl(size / 12 + 1);
  std::memcpy(tpl.data(), data, size);
  uint32_t items = 0, record = 0;
  StatusBlock b;
  TAVRO_DCONV_SIZE(tpl.data(), static_cast<uint32_t>(size / 12), &items, &record, &b);
  if (!tavro_failed(&b)) check(items >= 1 && items <= size / 12 && record <= (64u << 20));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Runs before the size check because a template needs no message header, so inputs under 8 bytes
  // still test the walk.
  template_walk(data, size);
  if (size < 8) return 0;
  uint32_t claimed = rd32(reinterpret_cast<const char *>(data) + TAVRO_OFF_SIZE);
  bool patch = (data[2] & 1) || claimed > kLargest;
  // Unpatched, a 40-byte input claiming 100 gets 60 zero bytes appended, and one claiming 20 is
  // cut to 20. A claim below 8 gets 8 bytes, so the size field can be read, but keeps its small
  // value.
  size_t len = patch ? size : (claimed < 8 ? 8 : claimed);
  std::vector<char> buf(len, 0);
  std::memcpy(buf.data(), data, size < len ? size : len);
  if (patch) {
    uint32_t v = static_cast<uint32_t>(size);
    std::memcpy(buf.data() + TAVRO_OFF_SIZE, &v, 4);
  }
  char *m = buf.data();
  requests(m, len);
  replies(m, len, data[3] & 7);
  notifications(m, len);
  return 0;
}
