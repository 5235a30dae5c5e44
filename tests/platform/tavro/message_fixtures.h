// Shared helpers of the message tests: addressing, templates, tag names,
// messages held in exact-size buffers (so AddressSanitizer sees any read
// past the end).
#ifndef TESTS_PLATFORM_TAVRO_MESSAGE_FIXTURES_H
#define TESTS_PLATFORM_TAVRO_MESSAGE_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "tests/support/addresses.h"

namespace fixtures {

inline TavroAddressing addressing() {
  TavroAddressing a = {};
  a.msg_src = MakeAddress("client1", "CLI");
  a.msg_dest = MakeAddress("dev1", "MYSVC_ST");
  a.req_src = MakeAddress("client1.plant", "CLI");
  a.rep_dest = MakeAddress("client1", "CLI_RX");
  return a;
}

inline TavroTplItem item(uint16_t type, uint32_t size, uint32_t count) {
  return TavroTplItem{type, 0, size, count};
}

// Blank-padded names, each slot NUL-terminated, of the longest name's width.
inline std::string names_block(const std::vector<std::string> &names) {
  size_t w = 0;
  for (const auto &n : names) w = std::max(w, n.size());
  std::string out;
  for (const auto &n : names) {
    std::string slot = n;
    slot.resize(w, ' ');
    out += slot;
    out += '\0';
  }
  return out;
}

// A built message, freed with the library's call.
struct MsgDeleter {
  void operator()(char *m) const { TAVRO_SERVER_FREEMSG(m); }
};
using Msg = std::unique_ptr<char, MsgDeleter>;

inline uint32_t size_of(const char *m) { return TAVRO_SERVER_MSGSIZE(m); }

// A copy of the first len bytes of msg in a buffer of exactly len bytes
// (zeros past the original), with MsgSize set to size_field.
inline std::vector<char> exact_copy(const char *msg, size_t len, uint32_t size_field) {
  std::vector<char> v(len);
  std::memcpy(v.data(), msg, std::min<size_t>(len, size_of(msg)));
  if (len >= 8) tavro::wr32(v.data() + TAVRO_OFF_SIZE, size_field);
  return v;
}
inline std::vector<char> exact_copy(const char *msg) {
  return exact_copy(msg, size_of(msg), size_of(msg));
}

// True when the message template describes the body exactly.
inline bool template_describes_body(const char *m) {
  uint32_t items = tavro::rd32(m + TAVRO_OFF_TPLSIZE);
  uint32_t body = size_of(m) - TAVRO_HDR_SIZE - items * TAVRO_TPL_ITEM_SIZE;
  if (items == 0) return body == 0;
  std::vector<TavroTplItem> tpl(items);
  std::memcpy(tpl.data(), m + TAVRO_HDR_SIZE, items * TAVRO_TPL_ITEM_SIZE);
  uint32_t n = 0, record = 0;
  StatusBlock b;
  TAVRO_DCONV_SIZE(tpl.data(), items, &n, &record, &b);
  return !tavro_failed(&b) && n == items && record == body;
}

// memcmp that allows empty (possibly null) ranges.
inline bool same(const void *a, const void *b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

inline bool failed_with(const StatusBlock &b, int32_t code) {
  return b.facility[0] == TAVRO_FAC_LIB && b.code[0] == code;
}
inline bool ok(const StatusBlock &b) { return !tavro_failed(&b); }

}  // namespace fixtures

#endif
