// The conversion of polled replies into unsolicited ones, the deadband rule
// and the dummy tag names.
#include "lists/reply_conversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lists/list_codes.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_fixture.h"

using namespace storetest;

namespace {

// The two addresses differ in both parts, so a mix-up between them in a converted message fails a
// comparison. The store is handed to the conversion on every call, while the client appears only
// inside the replies built here.
const ServiceAddress kStore = MakeAddress("NODE1", "MYSVC_ST");
const ServiceAddress kClient = MakeAddress("CLIENT", "APP");

// A ChangeFilter-like holder for one polled declaration.
struct Filter {
  // Zero until a conversion succeeds, then expected to be 1. The conversion gets its address, so
  // the value carries over from one reply to the next.
  int32_t first = 0;
  std::vector<TavroDeadband> deadbands;
  // Three status words per tag, in tag order, starting at zero. All-zero words count as a status
  // never set, which makes a tag pass whatever its deadband.
  std::vector<uint32_t> lastStatuses;
  // The values last passed on, packed in tag order without padding. A float, a double and a
  // 16-byte string lie at offsets 0, 4 and 12 and need 28 bytes.
  std::vector<char> lastValues;

  // recordSize must be the sum of the tags' value sizes for a reply to be accepted; one refusal
  // case passes a smaller size on purpose. The number of deadbands sets the tag count.
  Filter(std::vector<TavroDeadband> db, uint32_t recordSize)
      : deadbands(db), lastStatuses(db.size() * 3, 0), lastValues(recordSize, 0) {}
  int32_t tags() const { return static_cast<int32_t>(deadbands.size()); }

  // Converts reply; returns the first status code (0: converted).
  int32_t convert(char *reply, char **out) {
    StatusBlock blk;
    convertGetReplyToUnsol(&kStore, reply, &first, tags(), deadbands.data(),
                           lastStatuses.data(), lastValues.data(),
                           static_cast<uint32_t>(lastValues.size()), out, &blk);
    // Only a failing status gives its code, so every other outcome reads as 0 to the tests.
    return tavro_failed(&blk) ? blk.code[0] : 0;
  }
};

// The caller owns the message and releases it with TAVRO_SERVER_FREEMSG.
char *reply(const std::vector<Tag> &tags, int32_t listId = -7) {
  return buildReply(TAVRO_TT_GET, listId, tags, kClient, kStore);
}

// Copies the bytes because the value may be unaligned: the double after a 4-byte float starts at
// offset 4.
double asDouble(const std::vector<char> &data, size_t at) {
  double v;
  std::memcpy(&v, data.data() + at, 8);
  return v;
}

TEST(ConvertGetReplyToUnsol, FirstReplyPassesEveryTagAndSetsTheFlag) {
  Filter f({{1, 0.5f}, {1, 0.5f}, {1, 0.5f}}, 4 + 8 + 16);
  char *r = reply({f32("A.ONE", 1.5f), f64("B.TWO", -2.25), str("C.STR", "hello", 16)});
  char *out = nullptr;
  ASSERT_EQ(f.convert(r, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(f.first, 1);
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(out), static_cast<uint32_t>(TAVRO_TT_UNS));
  // The converted message has the store as both source and destination, and the client survives
  // only as the request source.
  EXPECT_EQ(std::memcmp(TAVRO_SERVER_MSGSRC(out), &kStore, sizeof kStore), 0);
  EXPECT_EQ(std::memcmp(TAVRO_SERVER_MSGDEST(out), &kStore, sizeof kStore), 0);
  EXPECT_EQ(std::memcmp(TAVRO_SERVER_REQSRC(out), &kClient, sizeof kClient), 0);
  ParsedReply p = parseReply(out);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.listId, -7);
  EXPECT_EQ(p.tagCount, 3);
  EXPECT_EQ(p.names, (std::vector<std::string>{"A.ONE", "B.TWO", "C.STR"}));
  ASSERT_EQ(p.members.size(), 3u);
  EXPECT_EQ(p.members[2].type, TAVRO_DT_STRING);
  EXPECT_EQ(p.members[2].size, 16u);
  EXPECT_EQ(asDouble(p.data, 4), -2.25);
  // The filter now remembers the record passed on.
  EXPECT_EQ(std::memcmp(f.lastValues.data() + 12, "hello", 6), 0);
  EXPECT_EQ(f.lastStatuses[0], 1u);
  TAVRO_SERVER_FREEMSG(out);
  TAVRO_SERVER_FREEMSG(r);
}

TEST(ConvertGetReplyToUnsol, OnlyChangedTagsArePassedOnWithTheirOwnParts) {
  // Three 4-byte integers make the 12-byte record. The first reply fills it, so the second has
  // values to be compared with.
  Filter f({{1, 1.0f}, {1, 1.0f}, {1, 1.0f}}, 12);
  char *out = nullptr;
  char *r1 = reply({i32("T1", 10), i32("T2", 20), i32("T3", 30)});
  ASSERT_EQ(f.convert(r1, &out), 0);
  TAVRO_SERVER_FREEMSG(out);
  out = nullptr;

  // T2 moves by 5 against a band of 1 and also gets a new status, while T1 and T3 repeat their
  // values and must drop out.
  Tag t2 = i32("T2", 25);
  t2.status = {1, 4, 0};
  char *r2 = reply({i32("T1", 10), t2, i32("T3", 30)});
  ASSERT_EQ(f.convert(r2, &out), 0);
  ParsedReply p = parseReply(out);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.tagCount, 1);
  EXPECT_EQ(p.names[0], "T2");
  ASSERT_EQ(p.members.size(), 1u);
  EXPECT_EQ(p.members[0].type, TAVRO_DT_INT32);
  int32_t v;
  std::memcpy(&v, p.data.data(), 4);
  EXPECT_EQ(v, 25);
  // Just the three words of T2 remain, so statuses are cut down together with names, members and
  // data.
  EXPECT_EQ(p.statuses, (std::vector<uint32_t>{1, 4, 0}));
  TAVRO_SERVER_FREEMSG(out);
  TAVRO_SERVER_FREEMSG(r1);
  TAVRO_SERVER_FREEMSG(r2);
}

// A value rising by 0.2 per reply against an absolute deadband of 0.5 is
// passed on at the third rise: drifts add up against the value last passed.
TEST(ConvertGetReplyToUnsol, SlowDriftAddsUpAgainstTheValueLastPassedOn) {
  Filter f({{1, 0.5f}}, 8);
  const double values[] = {10.0, 10.2, 10.4, 10.6, 10.8, 11.0, 11.2};
  // The first reply always passes and sets the base to 10.0. Then 10.2 and 10.4 are held back and
  // 10.6 passes, 0.6 away, becoming the new base. From there 10.8 and 11.0 are held back and 11.2
  // passes.
  const int32_t expected[] = {0, kErrNoTagChanged, kErrNoTagChanged, 0,
                              kErrNoTagChanged, kErrNoTagChanged, 0};
  for (size_t i = 0; i < std::size(values); i++) {
    char *r = reply({f64("DRIFT", values[i])});
    char *out = nullptr;
    EXPECT_EQ(f.convert(r, &out), expected[i]) << "reply " << i;
    // When no tag changed, the caller gets a code and no message, so there is nothing to free.
    EXPECT_EQ(out != nullptr, expected[i] == 0) << "reply " << i;
    if (out) TAVRO_SERVER_FREEMSG(out);
    TAVRO_SERVER_FREEMSG(r);
  }
  EXPECT_EQ(asDouble(f.lastValues, 0), 11.2);
}

// Refused replies fail with their code and leave the filter as it was.
TEST(ConvertGetReplyToUnsol, RefusedRepliesChangeNothing) {
  struct Case {
    const char *what;
    std::vector<Tag> tags;
    uint32_t filterTags;
    uint32_t recordSize;
    bool truncate;
    int32_t code;
  };
  // The second case has the right number of tags, but two doubles take 16 bytes against a record
  // of 12, which gives the same code as a wrong tag count.
  const std::vector<Case> cases = {
      {"tag count differs from the filter's", {i32("A", 1), i32("B", 2)}, 3, 12, false,
       kErrReplyTagCount},
      {"record longer than the filter's values", {f64("A", 1), f64("B", 2)}, 2, 12, false,
       kErrReplyTagCount},
      {"body cut short", {i32("A", 1), i32("B", 2)}, 2, 8, true, kErrReplyNotParsed},
      {"empty filter", {i32("A", 1)}, 0, 4, false, kErrConversionArgument},
  };
  for (const Case &c : cases) {
    std::vector<TavroDeadband> db(c.filterTags, TavroDeadband{1, 1.0f});
    Filter f(db, c.recordSize);
    // The filter is made to look used, with recognisable fill values, so that a write made before
    // the refusal shows up in the comparison with the copy.
    f.first = 1;
    std::fill(f.lastValues.begin(), f.lastValues.end(), 'x');
    std::fill(f.lastStatuses.begin(), f.lastStatuses.end(), 9u);
    Filter before = f;
    char *r = reply(c.tags);
    if (c.truncate) {
      // What arrives is shorter than a whole reply; the size says so.
      uint32_t size = TAVRO_SERVER_MSGSIZE(r) - 9;
      // Only the size field changes; the buffer itself stays as it was built.
      std::memcpy(r + TAVRO_OFF_SIZE, &size, 4);
    }
    char *out = reinterpret_cast<char *>(&f);  // must stay untouched
    EXPECT_EQ(f.convert(r, &out), c.code) << c.what;
    // The marker is not null, so the check also catches a refusal that resets the pointer.
    EXPECT_EQ(out, reinterpret_cast<char *>(&f)) << c.what;
    EXPECT_EQ(f.first, before.first) << c.what;
    EXPECT_EQ(f.lastValues, before.lastValues) << c.what;
    EXPECT_EQ(f.lastStatuses, before.lastStatuses) << c.what;
    TAVRO_SERVER_FREEMSG(r);
  }
}

TEST(ConvertGetReplyToUnsol, MissingStatusBlockIsLoggedUnderXXX) {
  LogCapture log;
  // Without a status block the code cannot be returned, so the log is the one place where the test
  // can find it.
  convertGetReplyToUnsol(&kStore, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr,
                         nullptr);
  bool found = false;
  for (const LogLine &l : log.Lines())
    if (l.kind == "BLK" && l.source == "XXX" &&
        l.text.find(std::to_string(kErrConversionArgument)) != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

// The deadband rule, one row per case.
TEST(ValueChanged, DeadbandTable) {
  struct Row {
    const char *what;
    Tag last, now;
    uint32_t kind;
    float band;
    int expected;
  };
  // Takes the tag by value, so a row can use the same value with another status.
  auto st = [](Tag t, std::array<uint32_t, 3> s) {
    t.status = s;
    return t;
  };
  // The threshold is inclusive. For the percent rows it comes from the size of the last value: 10
  // percent of -200 is 20, so -181 stays inside and -180 passes. A last value of 0 gives threshold
  // 0, which even an equal value reaches. Strings ignore the band and compare text, and one that
  // fills its 8 bytes has no terminator, so the comparison has to stop at the size.
  const std::vector<Row> rows = {
      {"absolute: below the band", f64("V", 10.0), f64("V", 10.4), 1, 0.5f, 0},
      {"absolute: at the band", f64("V", 10.0), f64("V", 10.5), 1, 0.5f, 1},
      {"absolute: negative band taken as its size", f64("V", 10.0), f64("V", 10.4), 1, -0.5f, 1},
      {"absolute: falling past the band", f32("V", 10.0f), f32("V", 9.0f), 1, 0.5f, 1},
      {"percent of -200 by 10: 19 is inside", f64("V", -200), f64("V", -181), 2, 10.0f, 0},
      {"percent of -200 by 10: 20 is the threshold", f64("V", -200), f64("V", -180), 2, 10.0f, 1},
      {"percent of -200 by 10: 20 below", f64("V", -200), f64("V", -220), 2, 10.0f, 1},
      {"percent of 0: every value", f64("V", 0), f64("V", 0), 2, 10.0f, 1},
      {"band 0 passes an equal value", f64("V", 3), f64("V", 3), 1, 0.0f, 1},
      {"band below 0 passes an equal value", i32("V", 3), i32("V", 3), 2, -1.0f, 1},
      {"no deadband kind: threshold 0", f64("V", 3), f64("V", 3), 3, 5.0f, 1},
      {"status word changed", f64("V", 3), st(f64("V", 3), {1, 0, 7}), 1, 5.0f, 1},
      {"first status word changed", f64("V", 3), st(f64("V", 3), {2, 0, 0}), 1, 5.0f, 1},
      {"last status never set", st(f64("V", 3), {0, 0, 0}), st(f64("V", 3), {0, 0, 0}), 1,
       5.0f, 1},
      {"int16 inside", i16("V", 5), i16("V", 6), 1, 2.0f, 0},
      {"int16 at the band", i16("V", 5), i16("V", 7), 1, 2.0f, 1},
      {"int32 inside", i32("V", -5), i32("V", -4), 1, 1.5f, 0},
      {"float inside", f32("V", 1.0f), f32("V", 1.25f), 1, 0.5f, 0},
      {"string unchanged, whatever the band", str("S", "abc", 8), str("S", "abc", 8), 3, 5.0f, 0},
      {"string other text", str("S", "abc", 8), str("S", "abd", 8), 1, 100.0f, 1},
      {"string other length", str("S", "abc", 8), str("S", "abcd", 8), 1, 100.0f, 1},
      {"string filling its size", str("S", "abcdefgh", 8), str("S", "abcdefgh", 8), 1, 1.0f, 0},
      {"8-byte type: always", {"V", TAVRO_DT_BYTES8, 8, std::vector<char>(8, 1)},
       {"V", TAVRO_DT_BYTES8, 8, std::vector<char>(8, 1)}, 1, 5.0f, 1},
  };
  for (const Row &r : rows) {
    TavroTplItem item{r.now.type, 0, r.now.size, 1};
    TavroDeadband db{r.kind, r.band};
    // The new value and status go before the last ones, the reverse of the order in a row.
    EXPECT_EQ(valueChanged(&item, r.now.value.data(), r.last.value.data(), r.now.status.data(),
                           r.last.status.data(), &db),
              r.expected)
        << r.what;
  }
}

TEST(MakeDummyTagMessage, ThreeNamesOfEightCharactersShrinkByTwentyOneBytes) {
  char *r = reply({i32("TAGNAME1", 1), i32("TAGNAME2", 2), i32("TAGNAME3", 3)});
  uint32_t size = TAVRO_SERVER_MSGSIZE(r);
  char *copy = static_cast<char *>(std::malloc(8));  // an earlier copy is freed first
  StatusBlock blk;
  makeDummyTagMessage(r, &copy, &blk);
  ASSERT_LE(blk.code[0], 0);
  ASSERT_NE(copy, nullptr);
  // Each name shrinks from eight characters to one and keeps its terminator, which saves 7 bytes
  // per tag.
  EXPECT_EQ(TAVRO_SERVER_MSGSIZE(copy), size - 3 * 7);
  // The names end the message: three dashes with their terminators take the last 6 bytes. The
  // embedded zeros call for memcmp with an explicit length.
  EXPECT_EQ(std::memcmp(copy + size - 21 - 6, "-\0-\0-\0", 6), 0);
  // The template is the reply's; the copy still parses, with "-" names.
  EXPECT_EQ(std::memcmp(copy + 8, r + 8, TAVRO_HDR_SIZE - 8), 0);
  for (int32_t i = 0; i < 3; i++) {
    char *name = TAVRO_SERVER_TAG(copy, i, &blk);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "-");
  }
  // The copy is released with free and the reply with the library's own call; the two must not be
  // swapped.
  std::free(copy);
  TAVRO_SERVER_FREEMSG(r);
}

// A GET request may name no tags, and its replies then carry none: there
// is no name to replace, and the copy is the reply byte for byte.
TEST(MakeDummyTagMessage, ReplyWithoutTagsIsCopiedAsItIs) {
  char *r = reply({});
  ASSERT_NE(r, nullptr);
  uint32_t size = TAVRO_SERVER_MSGSIZE(r);
  char *copy = nullptr;
  StatusBlock blk;
  makeDummyTagMessage(r, &copy, &blk);
  ASSERT_LE(blk.code[0], 0) << blk.code[0];
  ASSERT_NE(copy, nullptr);
  // This must hold before the next line, which reads size bytes from both messages.
  ASSERT_EQ(TAVRO_SERVER_MSGSIZE(copy), size);
  EXPECT_EQ(std::memcmp(copy, r, size), 0);
  std::free(copy);
  TAVRO_SERVER_FREEMSG(r);
}

TEST(MakeDummyTagMessage, RefusesWhatItCannotRename) {
  StatusBlock blk;
  char *copy = nullptr;
  makeDummyTagMessage(nullptr, &copy, &blk);
  EXPECT_EQ(blk.code[0], kErrNoMessage);
  EXPECT_EQ(copy, nullptr);

  // Not a reply: the library's status stays and no copy is made.
  char junk[TAVRO_HDR_SIZE] = {};
  // The header states its own true length and is otherwise zero, so the refusal does not come from
  // a wrong size.
  uint32_t size = sizeof junk;
  std::memcpy(junk + TAVRO_OFF_SIZE, &size, 4);
  makeDummyTagMessage(junk, &copy, &blk);
  EXPECT_GT(blk.code[0], 0);
  EXPECT_EQ(copy, nullptr);
}

}  // namespace
