// The stream headers and replies as they are read from the network.
#include <gtest/gtest.h>

#include <string>

#include "platform/tavro/stream_wire.h"
#include "platform/tavro/tavro.h"

namespace {

using tavro::wire::StreamReply;
using tavro::wire::StreamTag;
using tavro::wire::TagParse;

TEST(StreamWire, HeadersParseOnlyWhenAllThreeAreSound) {
  // These two lengths stand on either side of the limit: an id of 64 characters is sound and one
  // of 65 is not.
  const std::string id64(64, 'a'), id65(65, 'a');
  // A null pointer stands for an absent header. All three absent is an ordinary message, kNone,
  // whereas some absent is malformed. Sequences end at 2^63 - 1: 9223372036854775807 is sound and
  // one more is not. 18446744073709551617 is 2^64 + 1, which would wrap to a valid-looking 1 if
  // the parser did not check for overflow.
  struct Case {
    const char *id, *seq, *acked;
    TagParse want;
  } cases[] = {
      {nullptr, nullptr, nullptr, TagParse::kNone},
      {"s-1_A", "1", "0", TagParse::kSound},
      {id64.c_str(), "9223372036854775807", "9223372036854775806", TagParse::kSound},
      {"s", "1", nullptr, TagParse::kMalformed},
      {nullptr, "1", "0", TagParse::kMalformed},
      {"", "1", "0", TagParse::kMalformed},
      {id65.c_str(), "1", "0", TagParse::kMalformed},
      {"a.b", "1", "0", TagParse::kMalformed},  // would leave its subject
      {"a b", "1", "0", TagParse::kMalformed},
      {"s", "0", "0", TagParse::kMalformed},
      {"s", "5", "5", TagParse::kMalformed},    // acknowledged is below the sequence
      {"s", "5", "6", TagParse::kMalformed},
      {"s", "9223372036854775808", "0", TagParse::kMalformed},
      {"s", "18446744073709551617", "0", TagParse::kMalformed},
      {"s", "+1", "0", TagParse::kMalformed},
      {"s", "1 ", "0", TagParse::kMalformed},
      {"s", "", "0", TagParse::kMalformed},
      {"s", "1", "-1", TagParse::kMalformed},
  };
  for (const Case &c : cases) {
    StreamTag t;
    EXPECT_EQ(tavro::wire::parse_stream_tag(c.id, c.seq, c.acked, &t), c.want)
        << (c.id ? c.id : "(none)") << " " << (c.seq ? c.seq : "(none)") << " "
        << (c.acked ? c.acked : "(none)");
  }
  StreamTag t;
  // Fatal on failure, because the fields compared below have a meaning only after a sound parse.
  ASSERT_EQ(tavro::wire::parse_stream_tag("abc", "42", "7", &t), TagParse::kSound);
  EXPECT_EQ(t.id, "abc");
  EXPECT_EQ(t.seq, 42u);
  EXPECT_EQ(t.acked, 7u);
}

TEST(StreamWire, RepliesAreKnownOrIgnored) {
  const std::string full = std::to_string(TAVRO_E_RECEIVER_FULL);
  // The first two rows feed the library's own writers to its parser, so both must agree on the
  // format. The rest are written out: a refusal needs a nonzero sequence and a known refusal code,
  // and an acknowledgement needs exactly one number that fits 64 bits. 99999999999999999999 does
  // not, being above 2^64.
  struct Case {
    std::string text;
    StreamReply::Kind kind;
    uint64_t seq;
    int32_t code;
  } cases[] = {
      {tavro::wire::stream_ack(17), StreamReply::kAck, 17, 0},
      {tavro::wire::stream_nak(5, TAVRO_E_GAP), StreamReply::kNak, 5, TAVRO_E_GAP},
      {"TAVRO-SNAK 5 " + full, StreamReply::kNak, 5, TAVRO_E_RECEIVER_FULL},
      {"TAVRO-ACK", StreamReply::kPlainAck, 0, 0},
      {"TAVRO-REFUSED receive queue full", StreamReply::kPlainRefused, 0, 0},
      {"TAVRO-SNAK 5 12001", StreamReply::kUnknown, 0, 0},  // not a refusal's code
      {"TAVRO-SNAK 0 " + full, StreamReply::kUnknown, 0, 0},
      {"TAVRO-SNAK 5", StreamReply::kUnknown, 0, 0},
      {"TAVRO-SACK", StreamReply::kUnknown, 0, 0},
      {"TAVRO-SACK ", StreamReply::kUnknown, 0, 0},
      {"TAVRO-SACK 1 2", StreamReply::kUnknown, 0, 0},
      {"TAVRO-SACKS 1", StreamReply::kUnknown, 0, 0},
      {"TAVRO-SACK 99999999999999999999", StreamReply::kUnknown, 0, 0},
      {"", StreamReply::kUnknown, 0, 0},
  };
  for (const Case &c : cases) {
    // The text is passed with its length, so the parser has to stop at the size given.
    StreamReply r = tavro::wire::parse_stream_reply(c.text.data(), c.text.size());
    EXPECT_EQ(r.kind, c.kind) << c.text;
    // With the wrong kind already reported, comparing the sequence and code would add only noise.
    if (r.kind != c.kind) continue;
    EXPECT_EQ(r.seq, c.seq) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
  }
}

}  // namespace
