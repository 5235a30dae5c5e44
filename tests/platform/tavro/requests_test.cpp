// GET, DECL and CANC requests through their builders and parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/tavro/message_fixtures.h"

using fixtures::item;
using fixtures::Msg;

namespace {

// One tag list with the template of its values. first goes into the request as it is, and any
// value but 0 makes the GET and DECL builders carry the tag pairs.
struct TagCase {
  const char *what;
  uint32_t first;  // non-zero: tag pairs carried
  std::vector<std::string> names;
  std::vector<TavroTplItem> tpl;
};

// The template items follow the rule that an item of type 7 is a structure and its size the number
// of members after it. The case with first = 7 and no tags has the pairs structure in the message
// template, but repeated 0 times.
const TagCase kTagCases[] = {
    {"floats without pairs", 0, {"TAG.A", "TAG.BB"}, {item(7, 2, 1), item(1, 4, 1), item(1, 4, 1)}},
    {"floats with pairs", 1, {"TAG.A", "TAG.BB"}, {item(7, 2, 1), item(1, 4, 1), item(1, 4, 1)}},
    {"no tags", 0, {}, {item(7, 0, 1)}},
    {"no tags with pairs flag", 7, {}, {item(7, 0, 1)}},
    {"string tags", 1, {"S1", "S2", "S3"}, {item(7, 1, 1), item(3, 12, 3)}},
    {"nested structure", 0, {"REC"},
     {item(7, 1, 1), item(7, 3, 1), item(4, 4, 1), item(5, 8, 1), item(3, 6, 2)}},
};

// Owns the names, pairs and deadbands that req points to, so it has to live until the builder has
// returned.
struct Built {
  Built() = default;
  Built(const Built &) = delete;  // the request points into the members
  std::string names;
  std::vector<uint32_t> pairs;
  std::vector<TavroDeadband> deadbands;
  TavroRequest req = {};
};

// Fills bp from the case, the same way for all three request kinds. Pairs and deadbands are set
// even when first is 0, so a builder that ignored the flag would be noticed. The second tag gets
// the pair 101, 201 and the deadband of kind 2 and value 1.0; halves are exact in a float, so they
// can be compared with EXPECT_EQ.
void request_for(const TagCase &c, Built *bp) {
  Built &b = *bp;
  b.names = fixtures::names_block(c.names);
  for (size_t i = 0; i < c.names.size(); ++i) {
    b.pairs.push_back(100 + static_cast<uint32_t>(i));
    b.pairs.push_back(200 + static_cast<uint32_t>(i));
    b.deadbands.push_back({static_cast<uint32_t>(1 + i % 2), 0.5f * static_cast<float>(i + 1)});
  }
  TavroRequest &r = b.req;
  r.addr = fixtures::addressing();
  r.first = c.first;
  r.second = 3;
  r.list_id = -42;
  // Nine characters and the terminator; the rest of the field is zero from the initializer of req.
  std::memcpy(r.device, "DEVICE-01", 10);
  r.fifth = 0xA5A5A5A5u;
  r.frequency = -25;
  r.declared = MakeAddress("client9", "CLI_DATA");
  r.tags.count = static_cast<int32_t>(c.names.size());
  r.tags.names = b.names.data();
  // The block holds slots of equal width: "TAG.A" and "TAG.BB" take 7 bytes each, 14 in all. The
  // test for empty avoids a division by zero.
  r.tags.name_width = c.names.empty() ? 0 : static_cast<uint32_t>(b.names.size() / c.names.size());
  r.tags.data_tpl = c.tpl.data();
  r.tags.pairs = b.pairs.data();
  r.tags.deadbands = b.deadbands.data();
}

// Compares as many items as want holds, so the caller must first check that the message has that
// many. Each is copied out, since got need not be aligned for a TavroTplItem.
void expect_template(const char *got, const std::vector<TavroTplItem> &want) {
  for (size_t i = 0; i < want.size(); ++i) {
    TavroTplItem t;
    std::memcpy(&t, got + 12 * i, 12);
    EXPECT_EQ(t.type, want[i].type) << "item " << i;
    EXPECT_EQ(t.size, want[i].size) << "item " << i;
    EXPECT_EQ(t.count, want[i].count) << "item " << i;
  }
}

class RequestRoundTrip : public ::testing::TestWithParam<TagCase> {};

// Builds a GET request, checks its header and the template it describes itself with, then parses
// it and compares each field with the input.
TEST_P(RequestRoundTrip, GetRequestCarriesThePolledDeclarationTemplate) {
  const TagCase &c = GetParam();
  Built b;
  request_for(c, &b);
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&b.req, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  Msg m(raw);
  std::vector<char> buf = fixtures::exact_copy(m.get());
  char *msg = buf.data();

  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(msg), 1u);
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(msg), 1u);
  EXPECT_NE(TAVRO_SERVER_TRANSNUM(msg), 0u);
  EXPECT_EQ(tavro::rd32(msg + TAVRO_OFF_PRIORITY), 5u);
  EXPECT_STREQ(TAVRO_SERVER_REPDEST(msg)->service, "CLI_RX");
  EXPECT_TRUE(fixtures::template_describes_body(msg)) << c.what;

  uint32_t tags = static_cast<uint32_t>(c.names.size());
  uint32_t width = tags ? static_cast<uint32_t>(b.names.size() / tags) : 0;
  uint32_t n = static_cast<uint32_t>(c.tpl.size());
  bool pairs = c.first != 0;
  // The template expected in the message. Its outer structure has 9 members: three words, the
  // 32-byte device, three words, the caller's template and the names; the pairs make it 10. The
  // caller's template travels as data, n times a structure of 2 + 2 + 4 + 4 = 12 bytes. For
  // "floats with pairs" this describes 24 + 32 + 36 + 16 + 14 = 122 bytes.
  std::vector<TavroTplItem> want = {
      item(7, pairs ? 10u : 9u, 1), item(4, 4, 1), item(4, 4, 1), item(4, 4, 1), item(3, 32, 1),
      item(4, 4, 1), item(4, 4, 1), item(4, 4, 1), item(7, 4, n), item(2, 2, 1), item(2, 2, 1),
      item(4, 4, 1), item(4, 4, 1)};
  if (pairs) {
    want.push_back(item(7, 2, tags));
    want.push_back(item(4, 4, 1));
    want.push_back(item(4, 4, 1));
  }
  want.push_back(item(3, tags * width, 1));
  // 13 items and the names make 14; the pairs add a structure and its two members, 17. A wrong
  // number must stop the test here, before the items are read.
  ASSERT_EQ(tavro::rd32(msg + TAVRO_OFF_TPLSIZE), pairs ? 17u : 14u);
  expect_template(msg + TAVRO_HDR_SIZE, want);

  // The start values differ from what the parser should store. Above all tag_pairs is not null, so
  // the null expected without pairs has to come from the parser.
  uint32_t first = 9, second = 9, fifth = 0;
  int32_t list_id = 0, count = -1, freq = 0;
  char device[32];
  TavroTplItem *tpl = nullptr;
  uint32_t *tag_pairs = reinterpret_cast<uint32_t *>(1);
  char *names = nullptr;
  TAVRO_SERVER_PARSE_GETREQ(msg, &first, &second, &list_id, device, &fifth, &count, &freq, &tpl,
                            &tag_pairs, &names, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  EXPECT_EQ(first, c.first);
  EXPECT_EQ(second, 1u) << "builders always write 1";
  EXPECT_EQ(list_id, -42);
  EXPECT_STREQ(device, "DEVICE-01");
  EXPECT_EQ(fifth, 0xA5A5A5A5u);
  EXPECT_EQ(count, static_cast<int32_t>(tags));
  EXPECT_EQ(freq, -25);
  ASSERT_NE(tpl, nullptr);
  EXPECT_TRUE(fixtures::same(tpl, c.tpl.data(), 12 * n));
  if (pairs) {
    ASSERT_NE(tag_pairs, nullptr);
    EXPECT_TRUE(fixtures::same(tag_pairs, b.pairs.data(), 8 * tags));
  } else {
    EXPECT_EQ(tag_pairs, nullptr);
  }
  EXPECT_TRUE(fixtures::same(names, b.names.data(), b.names.size()));
  // Code that finds the names from the end of the message relies on nothing following them.
  EXPECT_EQ(names + b.names.size(), msg + buf.size()) << "names end the message";
}

// Sends the same input through the DECL builder, which also carries a deadband for each tag and
// the declared address.
TEST_P(RequestRoundTrip, DeclarationKeepsDeadbandsAndDeclaredAddress) {
  const TagCase &c = GetParam();
  Built b;
  request_for(c, &b);
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_DECLREQ(&b.req, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  Msg m(raw);
  std::vector<char> buf = fixtures::exact_copy(m.get());
  char *msg = buf.data();
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(msg), 4u);
  EXPECT_TRUE(fixtures::template_describes_body(msg)) << c.what;

  uint32_t first = 0, second = 0, fifth = 0;
  int32_t list_id = 0, count = -1, freq = 0;
  char device[32];
  TavroTplItem *tpl = nullptr;
  TavroDeadband *db = nullptr;
  ServiceAddress declared = {};
  uint32_t *tag_pairs = nullptr;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_DECLREQ(msg, &first, &second, &list_id, device, &fifth, &count, &freq, &tpl,
                             &db, &declared, &tag_pairs, &names, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  // The 3 from request_for comes through here, while the GET builder writes 1 in its place.
  EXPECT_EQ(second, 3u);
  EXPECT_EQ(freq, -25);
  EXPECT_EQ(count, static_cast<int32_t>(c.names.size()));
  EXPECT_STREQ(declared.node, "client9");
  EXPECT_STREQ(declared.service, "CLI_DATA");
  EXPECT_TRUE(fixtures::same(tpl, c.tpl.data(), 12 * c.tpl.size()));
  for (size_t i = 0; i < c.names.size(); ++i) {
    // 8 bytes for each deadband, copied out so that the check does not depend on how the message
    // is aligned.
    TavroDeadband d;
    std::memcpy(&d, reinterpret_cast<char *>(db) + 8 * i, 8);
    EXPECT_EQ(d.kind, b.deadbands[i].kind);
    EXPECT_EQ(d.value, b.deadbands[i].value);
  }
  EXPECT_EQ(tag_pairs != nullptr, c.first != 0);
  EXPECT_TRUE(fixtures::same(names, b.names.data(), b.names.size()));
}

// A cancel request is built from the full input, but the parser gives back only the list id, the
// count and the names. The null arguments are outputs this test does not ask for; the parse must
// succeed without them.
TEST_P(RequestRoundTrip, CancelCarriesOnlyTheNames) {
  const TagCase &c = GetParam();
  Built b;
  request_for(c, &b);
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_CANCREQ(&b.req, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  Msg m(raw);
  std::vector<char> buf = fixtures::exact_copy(m.get());
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(buf.data()), 5u);
  EXPECT_TRUE(fixtures::template_describes_body(buf.data()));
  // unused starts at 5, so the 0 checked below is written by the parser.
  int32_t list_id = 0, count = -1, unused = 5;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_CANCREQ(buf.data(), nullptr, nullptr, &list_id, nullptr, nullptr, &count,
                             &unused, &names, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  EXPECT_EQ(list_id, -42);
  EXPECT_EQ(count, static_cast<int32_t>(c.names.size()));
  EXPECT_EQ(unused, 0);
  EXPECT_TRUE(fixtures::same(names, b.names.data(), b.names.size()));
}

// Six cases through three tests, 18 runs; a new entry in kTagCases is picked up by all three.
INSTANTIATE_TEST_SUITE_P(Tags, RequestRoundTrip, ::testing::ValuesIn(kTagCases));

TEST(RequestBuilders, RefuseTagListsThatWouldNotParse) {
  Built b;
  request_for(kTagCases[0], &b);
  // Not null, so the first refusal has to clear it.
  char *raw = reinterpret_cast<char *>(1);
  StatusBlock blk;
  struct Bad {
    const char *what;
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*spoil)(TavroRequest *);
  } cases[] = {
      {"negative count", [](TavroRequest *r) { r->tags.count = -1; }},
      {"no names", [](TavroRequest *r) { r->tags.names = nullptr; }},
      {"width not the first name's", [](TavroRequest *r) { r->tags.name_width = 3; }},
      {"no template", [](TavroRequest *r) { r->tags.data_tpl = nullptr; }},
  };
  for (const Bad &c : cases) {
    // A fresh copy for each case, so that only one thing is wrong at a time. The pointers in it
    // still lead into b.
    TavroRequest r = b.req;
    c.spoil(&r);
    TAVRO_BLD_GETREQ(&r, &raw, &blk);
    EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG)) << c.what;
    EXPECT_EQ(raw, nullptr) << c.what;
  }
  // A template has to begin with a structure; this one is a lone item of type 4.
  TavroTplItem not_struct = item(4, 4, 1);
  TavroRequest r = b.req;
  r.tags.data_tpl = &not_struct;
  TAVRO_BLD_DECLREQ(&r, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  TAVRO_BLD_CANCREQ(nullptr, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
}

// With a width of 0 the builder works it out itself. The slots of this case are 7 bytes wide, so
// the second name is expected at offset 7; any other width would put it elsewhere or fail to
// parse.
TEST(RequestBuilders, WidthZeroIsTakenFromTheFirstName) {
  Built b;
  request_for(kTagCases[1], &b);
  b.req.tags.name_width = 0;
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&b.req, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  Msg m(raw);
  char *names = nullptr;
  int32_t count = 0;
  TAVRO_SERVER_PARSE_GETREQ(m.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                            nullptr, nullptr, &names, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(names + 7, "TAG.BB");
}

}  // namespace
