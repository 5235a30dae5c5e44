// GET and UNS replies: builders, parsers, tag lookup, dummy names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/tavro/message_fixtures.h"

using fixtures::item;
using fixtures::Msg;

namespace {

// One set of tags and the template of their values. In these cases an item of type 7 is a
// structure whose size is the number of its member items; for the others size is in bytes.
struct ReplyCase {
  const char *what;
  std::vector<std::string> names;
  std::vector<TavroTplItem> tpl;
  uint32_t record;  // bytes the template describes
};

// record is worked out by hand from each template: three int16 and a double make 3 * 2 + 8 = 14,
// and the nested case repeats a 4-byte and a 3-byte member twice, 2 * (4 + 3) = 14.
const ReplyCase kReplyCases[] = {
    {"three int16 and a double", {"T1", "T2", "T3", "T4"},
     {item(7, 2, 1), item(2, 2, 3), item(5, 8, 1)}, 14},
    {"no tags", {}, {item(7, 0, 1)}, 0},
    {"string of odd length", {"NAME"}, {item(7, 1, 1), item(3, 5, 1)}, 5},
    {"nested", {"A", "B"}, {item(7, 1, 1), item(7, 2, 2), item(1, 4, 1), item(3, 3, 1)}, 14},
};

// Owns the arrays that reply points to, so it must outlive each builder call that uses reply and
// must not change size in between.
struct Parts {
  Parts() = default;
  Parts(const Parts &) = delete;  // the reply points into the members
  std::string names;
  std::vector<uint32_t> pairs1, statuses, pairs2;
  std::string data;
  TavroReply reply = {};
};

// Fills pp with values that differ by position, so that swapped or shifted fields show up. For the
// second tag (i = 1) the first pair is 2, 3, the status 192, 1, 7 and the second pair 31, 32. With
// no tags the arrays stay empty and count is 0.
void parts_for(const ReplyCase &c, Parts *pp) {
  Parts &p = *pp;
  p.names = fixtures::names_block(c.names);
  for (uint32_t i = 0; i < c.names.size(); ++i) {
    p.pairs1.insert(p.pairs1.end(), {i + 1, i + 2});
    p.statuses.insert(p.statuses.end(), {192, i, 7});
    p.pairs2.insert(p.pairs2.end(), {i + 30, i + 31});
  }
  // A letter for each record byte, starting again after 'z'; a record of 14 is "abcdefghijklmn".
  for (uint32_t i = 0; i < c.record; ++i) p.data += static_cast<char>('a' + i % 26);
  TavroReply &r = p.reply;
  r.addr = fixtures::addressing();
  r.w1 = 11;
  r.w2 = 12;
  r.w3 = 13;
  r.list_id = -7;
  r.w5 = 15;
  r.w6 = 16;
  r.w8 = 18;
  r.tags.count = static_cast<int32_t>(c.names.size());
  r.tags.names = p.names.data();
  r.tags.data_tpl = c.tpl.data();
  r.tags.pairs = p.pairs1.data();
  r.data = p.data.data();
  r.statuses = p.statuses.data();
  r.pairs2 = p.pairs2.data();
}

// What a reply parser hands back. count starts at -1, so a parser that never sets it fails in the
// case without tags too. The pointers lead into the parsed message, which has to stay alive while
// they are read.
struct Parsed {
  uint32_t w1 = 0, w2 = 0, w3 = 0, w5 = 0, w6 = 0, w8 = 0;
  int32_t list_id = 0, count = -1;
  TavroTplItem *tpl = nullptr;
  uint32_t *pairs1 = nullptr, *statuses = nullptr, *pairs2 = nullptr;
  char *names = nullptr, *data = nullptr;
};

// Both parsers have the same signature, so one pointer serves for either; uns picks the one for
// UNS replies. False means that the status block reports a failure.
bool parse(char *msg, bool uns, Parsed *o) {
  StatusBlock blk;
  auto fn = uns ? TAVRO_SERVER_PARSE_UNSREP : TAVRO_SERVER_PARSE_GETREP;
  fn(msg, &o->w1, &o->w2, &o->w3, &o->list_id, &o->w5, &o->w6, &o->count, &o->w8, &o->tpl,
     &o->pairs1, &o->names, &o->data, &o->statuses, &o->pairs2, &blk);
  return fixtures::ok(blk);
}

// Compares all that both builders carry alike; the first three words are left to the callers,
// because one builder writes the given values and the other zeros. The sizes are in bytes: 12 for
// a template item, 8 for a pair and 12 for a status of three words, so four tags have 48 bytes of
// statuses.
void expect_parts(const Parsed &o, const ReplyCase &c, const Parts &p) {
  size_t tags = c.names.size();
  EXPECT_EQ(o.count, static_cast<int32_t>(tags));
  EXPECT_EQ(o.list_id, -7);
  EXPECT_EQ(o.w5, 15u);
  EXPECT_EQ(o.w6, 16u);
  EXPECT_EQ(o.w8, 18u);
  EXPECT_TRUE(fixtures::same(o.tpl, c.tpl.data(), 12 * c.tpl.size()));
  EXPECT_TRUE(fixtures::same(o.pairs1, p.pairs1.data(), 8 * tags));
  EXPECT_TRUE(fixtures::same(o.data, p.data.data(), c.record));
  EXPECT_TRUE(fixtures::same(o.statuses, p.statuses.data(), 12 * tags));
  EXPECT_TRUE(fixtures::same(o.pairs2, p.pairs2.data(), 8 * tags));
  EXPECT_TRUE(fixtures::same(o.names, p.names.data(), p.names.size()));
}

class ReplyRoundTrip : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyRoundTrip, GetAndUnsRepliesShareOneLayout) {
  const ReplyCase &c = GetParam();
  Parts p;
  parts_for(c, &p);
  // The same parts are built as a GET reply (1) and as an UNS reply (11), each read back with its
  // own parser.
  for (uint32_t tt : {1u, 11u}) {
    char *raw = nullptr;
    StatusBlock blk;
    TAVRO_BLD_REPLY(tt, &p.reply, &raw, &blk);
    ASSERT_TRUE(fixtures::ok(blk)) << c.what;
    Msg m(raw);
    std::vector<char> buf = fixtures::exact_copy(m.get());
    EXPECT_EQ(TAVRO_SERVER_MSGTYPE(buf.data()), 2u);
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(buf.data()), tt);
    EXPECT_TRUE(fixtures::template_describes_body(buf.data())) << c.what;
    Parsed o;
    ASSERT_TRUE(parse(buf.data(), tt == 11u, &o)) << c.what;
    EXPECT_EQ(o.w1, 11u);
    EXPECT_EQ(o.w3, 13u);
    expect_parts(o, c, p);
  }
}

// This builder takes its addresses and words one by one instead of from a TavroReply. The four
// addresses differ in node or service, so one put in the wrong place is noticed. After the
// addresses come w5, w6, list_id and w8, which is why -7 stands between 16 and 18.
TEST_P(ReplyRoundTrip, UnsReplyBuilderAddressesAndZeroesTheFirstWords) {
  const ReplyCase &c = GetParam();
  Parts p;
  parts_for(c, &p);
  ServiceAddress src = MakeAddress("dev1", "MYSVC_ST"), dst = MakeAddress("dev1", "X");
  ServiceAddress req = MakeAddress("client1", "CLI"), rep = MakeAddress("client1", "RX");
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_BLD_UNSREPLY(&src, &dst, &req, &rep, 15, 16, -7, 18, p.reply.tags.count,
                            p.names.data(), p.pairs1.data(), c.tpl.data(), p.data.data(),
                            p.statuses.data(), p.pairs2.data(), &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  Msg m(raw);
  std::vector<char> buf = fixtures::exact_copy(m.get());
  char *msg = buf.data();
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(msg), 11u);
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(msg), 2u);
  EXPECT_STREQ(TAVRO_SERVER_MSGSRC(msg)->service, "MYSVC_ST");
  EXPECT_STREQ(TAVRO_SERVER_MSGDEST(msg)->service, "X");
  EXPECT_STREQ(TAVRO_SERVER_REQSRC(msg)->node, "client1");
  EXPECT_STREQ(TAVRO_SERVER_REPDEST(msg)->service, "RX");
  Parsed o;
  ASSERT_TRUE(parse(msg, true, &o));
  // The OR is 0 only when all three words are.
  EXPECT_EQ(o.w1 | o.w2 | o.w3, 0u);
  expect_parts(o, c, p);
}

INSTANTIATE_TEST_SUITE_P(Tags, ReplyRoundTrip, ::testing::ValuesIn(kReplyCases));

// Builds a GET reply and leaves its source values in p for the caller to compare with. The status
// block is not passed on, so callers learn of a failure only from what they do with the message.
Msg build(const ReplyCase &c, Parts *p) {
  parts_for(c, p);
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_REPLY(TAVRO_TT_GET, &p->reply, &raw, &blk);
  return Msg(raw);
}

TEST(ReplyTags, TagGivesEachNameAndRefusesIndexesOutside) {
  Parts p;
  Msg m = build(kReplyCases[0], &p);
  StatusBlock blk;
  for (int i = 0; i < 4; ++i) {
    char *t = TAVRO_SERVER_TAG(m.get(), i, &blk);
    ASSERT_TRUE(fixtures::ok(blk));
    EXPECT_EQ(std::string(t), "T" + std::to_string(i + 1));
  }
  // The nearest indexes outside the four tags, one on each side.
  for (int bad : {-1, 4}) {
    EXPECT_EQ(TAVRO_SERVER_TAG(m.get(), bad, &blk), nullptr);
    EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  }
  EXPECT_EQ(TAVRO_SERVER_TAG(nullptr, 0, &blk), nullptr);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
}

// What the Store Process does with NOTAGINFO: the names are replaced by
// shorter dummy names and the message shrinks; the template stays as it
// was, so the names must be found from their position, not the template.
TEST(ReplyTags, ReplyWithShrunkenDummyNamesStillParses) {
  // Each name has 8 characters and a terminator, so a slot is 9 bytes and the three take 27. With
  // "-" a slot is 2 bytes, so the message loses 3 * 7 = 21 bytes.
  ReplyCase c = {"long names", {"LONGNAME", "LONGNAMF", "LONGNAMG"}, {item(7, 1, 1), item(4, 4, 3)}, 12};
  Parts p;
  Msg m = build(c, &p);
  StatusBlock blk;
  char *first = TAVRO_SERVER_TAG(m.get(), 0, &blk);
  ASSERT_NE(first, nullptr);
  uint32_t width = static_cast<uint32_t>(std::strlen(first)) + 1;
  uint32_t pos = static_cast<uint32_t>(first - m.get());
  // The names come last in the message, so the bytes from the first name to the end, divided by
  // the slot width, give their number: 27 / 9 = 3.
  uint32_t n = (fixtures::size_of(m.get()) - pos) / width;
  ASSERT_EQ(n, 3u);
  uint32_t new_size = fixtures::size_of(m.get()) - (width - 2) * n;
  EXPECT_EQ(new_size, fixtures::size_of(m.get()) - 3 * 7);
  std::vector<char> buf = fixtures::exact_copy(m.get(), new_size, new_size);
  char *dummy = createDummyTags(static_cast<int32_t>(n), "-");
  ASSERT_NE(dummy, nullptr);
  // The dummy names start where the real ones did; only the tail of the message is shorter, and
  // the data before it keeps its place.
  std::memcpy(buf.data() + pos, dummy, 2 * n);

  Parsed o;
  ASSERT_TRUE(parse(buf.data(), false, &o));
  EXPECT_EQ(o.count, 3);
  EXPECT_STREQ(o.names, "-");
  EXPECT_STREQ(TAVRO_SERVER_TAG(buf.data(), 2, &blk), "-");
  EXPECT_EQ(std::memcmp(o.data, p.data.data(), 12), 0);
}

TEST(ReplyTags, DummyTagBlockIsReusedAndRefusesNonPositiveCounts) {
  char *a = createDummyTags(3, "AB");
  ASSERT_NE(a, nullptr);
  // The block is compared as bytes, because a string compare would stop at the first terminator.
  // It is done before the next call, which may write over the same block.
  EXPECT_EQ(std::memcmp(a, "AB\0AB\0AB\0", 9), 0);
  char *b = createDummyTags(2, "-");
  EXPECT_EQ(std::memcmp(b, "-\0-\0", 4), 0);
  EXPECT_EQ(createDummyTags(0, "-"), nullptr);
  EXPECT_EQ(createDummyTags(-4, "-"), nullptr);
  EXPECT_EQ(createDummyTags(2, nullptr), nullptr);
}

TEST(ReplyBuilders, RefuseBadArguments) {
  Parts p;
  parts_for(kReplyCases[0], &p);
  // Not null at the start, so the check below proves that a refusal clears it.
  char *raw = reinterpret_cast<char *>(1);
  StatusBlock blk;
  TAVRO_BLD_REPLY(TAVRO_TT_DECL, &p.reply, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  EXPECT_EQ(raw, nullptr);
  TavroReply r = p.reply;
  r.tags.data_tpl = nullptr;
  TAVRO_BLD_REPLY(TAVRO_TT_GET, &r, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  // A middle slot without its terminator would not parse.
  std::string names = p.names;
  // "T1" to "T4" have slots of 3 bytes, so index 5 is the terminator of the second. The change is
  // made in a copy, which leaves p.names good for the last build.
  names[2 * 3 - 1] = 'x';
  r = p.reply;
  r.tags.names = names.data();
  TAVRO_BLD_REPLY(TAVRO_TT_GET, &r, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  // Optional arrays left out are written as zeros.
  r = p.reply;
  r.tags.pairs = nullptr;
  r.statuses = nullptr;
  r.pairs2 = nullptr;
  r.data = nullptr;
  TAVRO_BLD_REPLY(TAVRO_TT_UNS, &r, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  Msg m(raw);
  Parsed o;
  ASSERT_TRUE(parse(m.get(), true, &o));
  // The last word of the fourth status: three statuses of 12 bytes, then two words. parts_for had
  // put 7 there, so 0 comes from the builder.
  EXPECT_EQ(tavro::rd32(reinterpret_cast<char *>(o.statuses) + 12 * 3 + 8), 0u);
  // The last of the 14 record bytes.
  EXPECT_EQ(o.data[13], 0);
}

}  // namespace
