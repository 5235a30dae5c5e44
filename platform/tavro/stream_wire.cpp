/*
 * Turns stream tags and the replies to them into text and back, and computes the MACs that cover
 * both. It keeps no state, so the calls may come from any thread. Header values pass through one
 * strict parser before a tag is used. A signed reply is built as payload, then MAC; its receiver
 * has to strip and check the MAC first, because the reply parser refuses the extra field. Input
 * that does not fit comes back as a result value, not as an exception.
 */
#include "platform/tavro/stream_wire.h"

#include <cstring>

#include "platform/tavro/site_key.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/transport_wire.h"

namespace tavro::wire {
namespace {

bool sound_id(std::string_view id) {
  if (id.empty() || id.size() > kStreamIdMax) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.substr(0, head.size()) == head;
}

// The code a refusal may carry: the library's own refusal reasons only, so
// a peer cannot make the sender report an arbitrary code.
bool nak_code(uint64_t code) {
  return code == TAVRO_E_RECEIVER_FULL || code == TAVRO_E_GAP || code == TAVRO_E_REFUSED ||
         code == TAVRO_E_MALFORMED;
}

}  // namespace

bool parse_count(std::string_view text, uint64_t *out) {
  // Nineteen digits at most stay below 2^64, so the sum below cannot wrap before it is compared
  // with INT64_MAX.
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = n;
  return true;
}

TagParse parse_stream_tag(const char *id, const char *seq, const char *acked, StreamTag *out) {
  if (!id && !seq && !acked) return TagParse::kNone;
  if (!id || !seq || !acked) return TagParse::kMalformed;
  // Reads at most one byte past the limit: enough for sound_id to see an id as too long without
  // scanning all of it.
  std::string_view id_text(id, strnlen(id, kStreamIdMax + 1));
  StreamTag t;
  if (!sound_id(id_text) || !parse_count(seq, &t.seq) || !parse_count(acked, &t.acked))
    return TagParse::kMalformed;
  // Sequences start at 1 and a message cannot be acknowledged before it is sent: seq 1 with acked
  // 0 passes, seq 5 with acked 5 does not.
  if (t.seq == 0 || t.acked >= t.seq) return TagParse::kMalformed;
  t.id.assign(id_text);
  *out = std::move(t);
  return TagParse::kSound;
}

// Drops the last dot-separated token of the reply subject, so replies that differ only there share
// an owner: kind 2 with "a.b.7" gives "2a.b".
std::string stream_owner(int kind, std::string_view reply) {
  size_t dot = reply.rfind('.');
  std::string_view inbox = dot == std::string_view::npos ? reply : reply.substr(0, dot);
  std::string owner(1, static_cast<char>('0' + kind));
  owner.append(inbox);
  return owner;
}

std::string stream_mac(std::string_view key, int kind, std::string_view reply,
                       const StreamTag &tag, const char *msg, size_t len) {
  std::string k(1, static_cast<char>('0' + kind));
  std::string seq = std::to_string(tag.seq), acked = std::to_string(tag.acked);
  return site_mac(key, {"stream message", k, reply, tag.id, seq, acked, std::string_view(msg, len)});
}

std::string sign_reply(std::string_view key, std::string_view subject, std::string payload) {
  std::string mac = site_mac(key, {"stream reply", subject, payload});
  payload += ' ';
  payload += mac;
  return payload;
}

bool open_reply(std::string_view key, std::string_view subject, std::string *payload) {
  // The payload has spaces of its own, but the hex MAC has none, so the last space is the
  // boundary.
  size_t space = payload->rfind(' ');
  if (space == std::string::npos) return false;
  std::string_view body(payload->data(), space);
  std::string_view mac(payload->data() + space + 1, payload->size() - space - 1);
  if (!same_mac(mac, site_mac(key, {"stream reply", subject, body}))) return false;
  payload->resize(space);
  return true;
}

std::string stream_ack(uint64_t seq) {
  return std::string(kStreamAck) + " " + std::to_string(seq);
}

std::string stream_nak(uint64_t seq, int32_t code) {
  return std::string(kStreamNak) + " " + std::to_string(seq) + " " + std::to_string(code);
}

StreamReply parse_stream_reply(const char *p, size_t n) {
  StreamReply r;
  if (!p) return r;
  std::string_view text(p, n);
  if (text == kAck) {
    r.kind = StreamReply::kPlainAck;
    return r;
  }
  if (starts_with(text, kRefused)) {
    r.kind = StreamReply::kPlainRefused;
    return r;
  }
  bool ack = starts_with(text, kStreamAck), nak = starts_with(text, kStreamNak);
  if (!ack && !nak) return r;
  text.remove_prefix((ack ? kStreamAck : kStreamNak).size());
  if (text.empty() || text[0] != ' ') return r;
  text.remove_prefix(1);
  size_t space = text.find(' ');
  uint64_t seq = 0, code = 0;
  if (ack) {
    if (space != std::string_view::npos || !parse_count(text, &seq)) return r;
  } else {
    // A third field fails too: in "5 7 9" the code text is "7 9", which parse_count refuses at the
    // space.
    if (space == std::string_view::npos || !parse_count(text.substr(0, space), &seq) ||
        !parse_count(text.substr(space + 1), &code) || seq == 0 || !nak_code(code))
      return r;
  }
  r.kind = ack ? StreamReply::kAck : StreamReply::kNak;
  r.seq = seq;
  r.code = static_cast<int32_t>(code);
  return r;
}

}  // namespace tavro::wire
