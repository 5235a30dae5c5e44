// libFuzzer: arbitrary bytes as a GET reply to a polled declaration, through
// the conversion and the dummy tag names. The filter is sized from the
// input's first bytes so that tag counts and record sizes both match and
// miss; nothing may read or write outside the message or the filter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lists/reply_conversion.h"
#include "platform/tavro/tavro_build.h"

namespace {

// A sound reply of up to four tags, typed by the input, whose bytes the
// rest of the input then flips: the fuzzer starts deep inside the layout.
std::vector<char> mutatedReply(const uint8_t *data, size_t size) {
  static const uint16_t kTypes[] = {TAVRO_DT_FLOAT, TAVRO_DT_INT16, TAVRO_DT_STRING,
                                    TAVRO_DT_INT32, TAVRO_DT_DOUBLE, TAVRO_DT_BYTES8};
  uint32_t n = 1 + data[0] % 4;
  std::vector<TavroTplItem> tpl{{TAVRO_DT_STRUCT, 0, n, 1}};
  uint32_t record = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t t = kTypes[data[1 + i] % 6];
    uint32_t sz = t == TAVRO_DT_STRING ? 1 + data[1 + i] % 13
                  : (t == TAVRO_DT_INT16 ? 2 : (t == TAVRO_DT_FLOAT || t == TAVRO_DT_INT32) ? 4 : 8);
    tpl.push_back({t, 0, sz, 1});
    record += sz;
  }
  std::vector<char> values(record, 7);
  std::vector<uint32_t> words(n * 3, 1);
  const char names[] = "TAG0\0TAG1\0TAG2\0TAG3\0";
  TavroReply r;
  std::memset(&r, 0, sizeof r);
  r.list_id = 3;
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
  TAVRO_BLD_REPLY(TAVRO_TT_GET, &r, &built, &blk);
  if (built == nullptr) return {};
  std::vector<char> msg(built, built + TAVRO_SERVER_MSGSIZE(built));
  TAVRO_SERVER_FREEMSG(built);
  for (size_t i = 5; i + 2 < size; i += 3) {
    size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % msg.size();
    msg[at] = static_cast<char>(msg[at] ^ data[i + 2]);
  }
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  int32_t tags = data[0] % 9;
  uint32_t record = static_cast<uint32_t>(data[1]) * 4;
  bool patch = data[2] & 1;
  std::vector<char> msg = data[2] & 4 ? mutatedReply(data + 3, size - 3)
                                      : std::vector<char>(data + 3, data + size);
  if (data[2] & 4) {
    tags = 1 + data[3] % 4;
    if (data[2] & 8) record = 64;
  }
  if (msg.size() < 8) return 0;
  if (patch) {
    uint32_t n = static_cast<uint32_t>(msg.size());
    std::memcpy(msg.data() + 4, &n, 4);
  }
  // The library frames a message by its size field; the transport only
  // hands over messages whose size field is their length.
  uint32_t framed;
  std::memcpy(&framed, msg.data() + 4, 4);
  if (framed != msg.size()) return 0;

  std::vector<TavroDeadband> deadbands(tags, TavroDeadband{1, 0.5f});
  std::vector<uint32_t> statuses(static_cast<size_t>(tags) * 3 + 1, 1);
  std::vector<char> last(record + 1, 0);
  ServiceAddress store;
  std::memset(&store, 0, sizeof store);
  int32_t first = data[2] & 2 ? 1 : 0;
  char *out = nullptr;
  StatusBlock blk;
  convertGetReplyToUnsol(&store, msg.data(), &first, tags, deadbands.data(), statuses.data(),
                         last.data(), record, &out, &blk);
  if (out) TAVRO_SERVER_FREEMSG(out);
  char *copy = nullptr;
  makeDummyTagMessage(msg.data(), &copy, &blk);
  std::free(copy);
  return 0;
}
