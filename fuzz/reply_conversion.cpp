// libFuzzer: arbitrary bytes as a GET reply to a polled declaration, through
// the conversion and the dummy tag names. The filter is sized from the
// input's first bytes so that tag counts and record sizes both match and
// miss; nothing may read or write outside the message or the filter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/mutated_reply.h"
#include "lists/reply_conversion.h"
#include "platform/tavro/tavro_build.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  int32_t tags = data[0] % 9;
  uint32_t record = static_cast<uint32_t>(data[1]) * 4;
  bool patch = data[2] & 1;
  std::vector<char> msg = data[2] & 4 ? MutatedReply({TAVRO_TT_GET, 3, {}, 7}, data + 3, size - 3)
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
