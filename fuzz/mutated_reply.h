// A sound GET or UNS reply, shaped by the fuzzer's first bytes, whose bytes
// the rest of the input then flips: the fuzzer starts deep inside the reply
// layout instead of at random bytes that the size checks refuse at once.
#ifndef FUZZ_MUTATED_REPLY_H
#define FUZZ_MUTATED_REPLY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/tavro/tavro_build.h"

struct ReplyShape {
  uint32_t transType;        // TAVRO_TT_GET or TAVRO_TT_UNS
  int32_t listId;
  TavroAddressing addr;      // zero: the builder's defaults
  char fill;                 // every value byte
};

// data[0]: the tag count (1 to 4); data[1..4]: the tag types; data[5..]:
// triples of a 16-bit position and a byte XORed into the reply there.
// Empty when data is too short or the build fails.
inline std::vector<char> MutatedReply(const ReplyShape &shape, const uint8_t *data,
                                      size_t size) {
  static const uint16_t kTypes[] = {TAVRO_DT_FLOAT, TAVRO_DT_INT16, TAVRO_DT_STRING,
                                    TAVRO_DT_INT32, TAVRO_DT_DOUBLE, TAVRO_DT_BYTES8};
  if (size < 5) return {};
  uint32_t n = 1 + data[0] % 4;
  std::vector<TavroTplItem> tpl{{TAVRO_DT_STRUCT, 0, n, 1}};
  uint32_t record = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t t = kTypes[data[1 + i] % 6];
    uint32_t sz = t == TAVRO_DT_STRING                          ? 1 + data[1 + i] % 13
                  : t == TAVRO_DT_INT16                         ? 2
                  : t == TAVRO_DT_FLOAT || t == TAVRO_DT_INT32 ? 4
                                                               : 8;
    tpl.push_back({t, 0, sz, 1});
    record += sz;
  }
  std::vector<char> values(record, shape.fill);
  std::vector<uint32_t> words(n * 3, 1);
  const char names[] = "TAG0\0TAG1\0TAG2\0TAG3\0";
  TavroReply r;
  std::memset(&r, 0, sizeof r);
  r.addr = shape.addr;
  r.list_id = shape.listId;
  r.w5 = 5;
  r.w6 = 6;
  r.w8 = 8;
  r.tags.count = static_cast<int32_t>(n);
  r.tags.names = names;
  r.tags.name_width = 5;
  r.tags.data_tpl = tpl.data();
  r.tags.pairs = words.data();
  r.data = values.data();
  r.statuses = words.data();
  r.pairs2 = words.data();
  char *built = nullptr;
  StatusBlock blk;
  TAVRO_BLD_REPLY(shape.transType, &r, &built, &blk);
  if (built == nullptr) return {};
  std::vector<char> msg(built, built + TAVRO_SERVER_MSGSIZE(built));
  TAVRO_SERVER_FREEMSG(built);
  for (size_t i = 5; i + 2 < size; i += 3) {
    size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % msg.size();
    msg[at] = static_cast<char>(msg[at] ^ data[i + 2]);
  }
  return msg;
}

#endif
