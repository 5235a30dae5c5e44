// The stream headers and replies as they are read from the network.
#include <gtest/gtest.h>

#include <string>

#include "platform/tavro/stream_wire.h"
#include "platform/tavro/tavro.h"

namespace {

using tavro::wire::StreamReply;
using tavro::wire::StreamTag;
using tavro::wire::TagParse;

// Checks the tavro::wire functions that parse and sign text, with strings alone and no connection.
// Stream headers go in as three C strings, null for an absent one, and come back as a verdict with
// a filled tag. Replies go in as pointer and length and come back as a kind with a sequence and a
// code. Signing runs both ways: sign_reply appends a MAC to the text, and open_reply checks it
// against key and subject and strips it in place.
TEST(StreamWire, HeadersParseOnlyWhenAllThreeAreSound) {
  // The two ids stand on either side of the length limit: 64 characters are accepted, 65 are not.
  // The table keeps only their c_str() pointers, so both strings must outlive it.
  const std::string id64(64, 'a'), id65(65, 'a');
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
  // 18446744073709551617 is 2^64 + 1: a parser that let 64 bits wrap would read it as 1, above the
  // acknowledged 0, and call it sound.
  for (const Case &c : cases) {
    StreamTag t;
    EXPECT_EQ(tavro::wire::parse_stream_tag(c.id, c.seq, c.acked, &t), c.want)
        << (c.id ? c.id : "(none)") << " " << (c.seq ? c.seq : "(none)") << " "
        << (c.acked ? c.acked : "(none)");
  }
  // The table compares verdicts only, so one sound tag is read back field by field. The values 42
  // and 7 differ, which would show the two numbers swapped.
  StreamTag t;
  ASSERT_EQ(tavro::wire::parse_stream_tag("abc", "42", "7", &t), TagParse::kSound);
  EXPECT_EQ(t.id, "abc");
  EXPECT_EQ(t.seq, 42u);
  EXPECT_EQ(t.acked, 7u);
}

TEST(StreamWire, RepliesAreKnownOrIgnored) {
  // Built from the constant so that the code in these rows is a valid one. In the row with
  // sequence 0 the sequence is then the only thing wrong.
  const std::string full = std::to_string(TAVRO_E_RECEIVER_FULL);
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
  // The first two rows feed what stream_ack and stream_nak build straight to the parser, so the
  // two sides are held to one format.
  for (const Case &c : cases) {
    StreamReply r = tavro::wire::parse_stream_reply(c.text.data(), c.text.size());
    EXPECT_EQ(r.kind, c.kind) << c.text;
    // The wrong kind is already recorded as a failure. Its numbers would only add noise, and the
    // remaining rows still run.
    if (r.kind != c.kind) continue;
    // An unknown reply must carry zeros: "TAVRO-SNAK 5 12001" has a readable 5, but its code is
    // turned down, so the expected sequence is 0 and not 5.
    EXPECT_EQ(r.seq, c.seq) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
  }
}

// A signed reply is the HMAC-SHA256 of its length-framed parts (the value
// below is another implementation's), the same on every call and with
// every key change; it opens only for its own subject, payload and key.
TEST(StreamWire, SignedRepliesOpenOnlyAsSigned) {
  const std::string key = "0123456789abcdef-site", other = "another key of 16+";
  const std::string mac = "6db94602702e1e5e69e85f51c29044b8213f42610fcc24209d167c454bb1eb2e";
  // The calls alternate key, other, key, other, so the second round signs with each key just after
  // the other was used. Anything kept from the previous key would change the MAC.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(tavro::wire::sign_reply(key, "_INBOX.x.0", "TAVRO-SACK 7"), "TAVRO-SACK 7 " + mac);
    EXPECT_EQ(tavro::wire::sign_reply(other, "_INBOX.x.0", "TAVRO-SACK 7"),
              "TAVRO-SACK 7 4446be473b5a63a1c867febe445f942f49246fa7de3a50e2493759827994e522");
  }
  struct Case {
    std::string subject, text;
    bool opens;
  } cases[] = {
      {"_INBOX.x.0", "TAVRO-SACK 7 " + mac, true},
      {"_INBOX.x.1", "TAVRO-SACK 7 " + mac, false},   // another round's inbox
      {"_INBOX.x.0", "TAVRO-SACK 8 " + mac, false},   // another payload
      {"_INBOX.x.0", "TAVRO-SACK 7 " + mac.substr(1), false},
      {"_INBOX.x.0", "TAVRO-SACK 7", false},
      {"_INBOX.x.0", "", false},
  };
  for (const Case &c : cases) {
    // open_reply rewrites the string it is given, so it works on a copy and the failure message
    // can still print the row's own text.
    std::string text = c.text;
    EXPECT_EQ(tavro::wire::open_reply(key, c.subject, &text), c.opens) << c.subject << " " << c.text;
    if (c.opens) {
      EXPECT_EQ(text, "TAVRO-SACK 7");
    }
  }
  // Same text and subject as the row that opens, so the key is the only difference.
  std::string text = "TAVRO-SACK 7 " + mac;
  EXPECT_FALSE(tavro::wire::open_reply(other, "_INBOX.x.0", &text)) << "another key";
}

}  // namespace
