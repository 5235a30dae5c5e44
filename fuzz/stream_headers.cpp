// Fuzz target for what a stream reads from the network: the stream
// headers of a message (three values, split at the input's first two NUL
// bytes; a missing part is an absent header) and the replies a sender's
// inbox receives (the whole input), signed or not. What parses must hold
// the bounds the receiving side relies on, and what opens under the site
// key must be exactly what was signed.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/tavro/stream_wire.h"
#include "platform/tavro/transport_wire.h"
#include "platform/tavro/tavro.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tavro::wire;
  std::string in(reinterpret_cast<const char *>(data), size);
  StreamReply r = parse_stream_reply(in.data(), in.size());
  if (r.kind == StreamReply::kNak)
    check(r.seq > 0 && (r.code == TAVRO_E_RECEIVER_FULL || r.code == TAVRO_E_GAP ||
                        r.code == TAVRO_E_REFUSED || r.code == TAVRO_E_MALFORMED));

  // A reply opens under the key only as the one its payload signs to.
  const std::string key = "fuzz site key 0123456789", subject = "_INBOX.fuzz.abc.0";
  std::string opened = in;
  if (open_reply(key, subject, &opened)) check(sign_reply(key, subject, opened) == in);
  check(stream_owner(static_cast<int>(Kind::kReply), in).size() <= in.size() + 1);

  // Header values are NUL-terminated strings, as the NATS client gives them.
  std::string parts[3];
  bool present[3] = {false, false, false};
  size_t at = 0;
  for (int i = 0; i < 3 && at <= in.size(); ++i) {
    size_t end = in.find('\0', at);
    if (end == std::string::npos) end = in.size();
    parts[i] = in.substr(at, end - at);
    present[i] = true;
    at = end + 1;
  }
  StreamTag tag;
  TagParse p = parse_stream_tag(present[0] ? parts[0].c_str() : nullptr,
                                present[1] ? parts[1].c_str() : nullptr,
                                present[2] ? parts[2].c_str() : nullptr, &tag);
  if (p == TagParse::kSound) {
    check(tag.seq > 0 && tag.acked < tag.seq && tag.seq <= static_cast<uint64_t>(INT64_MAX));
    check(!tag.id.empty() && tag.id.size() <= kStreamIdMax);
    check(tag.id.find('.') == std::string::npos && tag.id.find('\0') == std::string::npos);
  }
  return 0;
}
