// What a stream adds to the wire: the NATS headers that carry a message's
// stream and sequence beside its bytes, the capability header of a pong,
// and the acknowledgements and refusals a receiver sends back. Everything
// here is parsed from network input and checked before use.
#ifndef TAVRO_STREAM_WIRE_H
#define TAVRO_STREAM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::wire {

inline constexpr const char *kStreamHeader = "Tavro-Stream";  // the stream id
inline constexpr const char *kSeqHeader = "Tavro-Seq";        // this message's sequence
inline constexpr const char *kAckedHeader = "Tavro-Acked";    // sender's acknowledged-up-to
inline constexpr const char *kMacHeader = "Tavro-Mac";        // with a site key
inline constexpr const char *kCapsHeader = "Tavro-Capabilities";
inline constexpr const char *kCapsStreams = "stream";
inline constexpr std::string_view kStreamAck = "TAVRO-SACK";  // then " <seq>"
inline constexpr std::string_view kStreamNak = "TAVRO-SNAK";  // then " <seq> <code>"
inline constexpr size_t kStreamIdMax = 64;

// The stream headers of one message. acked < seq always.
struct StreamTag {
  std::string id;  // 1 to kStreamIdMax of [A-Za-z0-9_-]
  uint64_t seq = 0;
  uint64_t acked = 0;
  // On the receiving side, whom the stream belongs to (stream_owner): the
  // receiver keeps a stream per owner and id, so a message that comes on a
  // subject of another kind or wants its acknowledgements elsewhere (any
  // other sender's inbox) never touches the stream whose id it copied.
  // Empty on the sending side.
  std::string owner;
};

enum class TagParse { kNone, kSound, kMalformed };
// From the three header values, each null when the header is absent:
// kNone when all three are absent (a message sent one at a time), kSound
// when all three are present and sound, else kMalformed.
TagParse parse_stream_tag(const char *id, const char *seq, const char *acked, StreamTag *out);
// Decimal digits only, 1 to 19 of them, not above INT64_MAX.
bool parse_count(std::string_view text, uint64_t *out);

// The owner of a stream message: the kind of the subject it came on and
// its reply subject without the last token (the sender's round), which is
// the inbox its sender reads acknowledgements from, one of its own per
// stream. The message source of the header is not part of it: one stream
// may carry messages in several names (the forwarder writes the store's
// or the forwarding address, record by record).
std::string stream_owner(int kind, std::string_view reply);

// With a site key: the MAC of a stream message (the kind of its subject,
// its reply subject, its stream headers and its bytes), carried in
// kMacHeader; and a stream reply signed for the reply subject it goes to
// ("<payload> <mac>"), checked and stripped by open_reply (false for one
// without a sound MAC). A stranger who copies a stream's id, inbox and
// bytes but changes any of them, or answers in the receiver's name,
// fails them.
std::string stream_mac(std::string_view key, int kind, std::string_view reply,
                       const StreamTag &tag, const char *msg, size_t len);
std::string sign_reply(std::string_view key, std::string_view subject, std::string payload);
bool open_reply(std::string_view key, std::string_view subject, std::string *payload);

std::string stream_ack(uint64_t seq);
// seq is the first sequence the receiver lacks; code says why (facility 12).
std::string stream_nak(uint64_t seq, int32_t code);

// A reply that reaches a sender's stream inbox.
struct StreamReply {
  enum Kind { kUnknown, kAck, kNak, kPlainAck, kPlainRefused } kind = kUnknown;
  uint64_t seq = 0;
  int32_t code = 0;
};
// kPlainAck and kPlainRefused come from a receiver that does not take
// streams; kUnknown from anything that does not parse.
StreamReply parse_stream_reply(const char *p, size_t n);

}  // namespace tavro::wire

#endif
