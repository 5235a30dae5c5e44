// Every parser against truncated and inconsistent messages. Each message
// sits in a heap buffer of exactly MsgSize bytes (or the 8 bytes that hold
// the size, when that is out of range), so a read past it is caught under
// AddressSanitizer; each refusal must load TAVRO_E_MALFORMED and null the
// pointer outputs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/platform/tavro/message_fixtures.h"

using fixtures::item;
using fixtures::Msg;

namespace {

// Returns true when the parser accepted msg; checks that a refusal loaded
// the right code and nulled its pointers, and that an acceptance points
// inside the message.
using Parser = std::function<bool(char *msg)>;

// Feeds sound, truncated and deliberately spoilt messages to the parsers. Each parse_ function
// wraps one library parser, checks its outputs itself and reports whether it accepted the message.
// samples() builds one sound message of each kind, the tests cut or spoil an exact-size copy, and
// run_all shows that copy to every wrapper before asking the sample's own one for the verdict.
// Accepted pointers must lie within the message; one just past its end also passes, as an empty
// last part points there.
bool inside(const char *msg, const void *p) {
  const char *c = static_cast<const char *>(p);
  return c >= msg && c <= msg + fixtures::size_of(msg);
}

// Compares the facility as well as the code, so an equal number from another facility does not
// count.
bool refused(const StatusBlock &b) { return fixtures::failed_with(b, TAVRO_E_MALFORMED); }

// Outputs this test does not look at are passed as null, which the parser must accept. The outputs
// it does look at must all be null after a refusal, so a parser may not hand out some pointers and
// then fail.
bool parse_get(char *m) {
  StatusBlock b;
  TavroTplItem *t = nullptr;
  uint32_t *pairs = nullptr;
  char *names = nullptr, dev[32];
  TAVRO_SERVER_PARSE_GETREQ(m, nullptr, nullptr, nullptr, dev, nullptr, nullptr, nullptr, &t,
                            &pairs, &names, &b);
  if (!fixtures::ok(b)) {
    EXPECT_TRUE(refused(b) && !t && !pairs && !names);
    return false;
  }
  EXPECT_TRUE(inside(m, t) && inside(m, names));
  return true;
}

// Besides the pointers into the message, the parser fills decl, a structure owned by the caller,
// so decl has no place in the null checks.
bool parse_decl(char *m) {
  StatusBlock b;
  TavroTplItem *t = nullptr;
  TavroDeadband *d = nullptr;
  ServiceAddress decl;
  uint32_t *pairs = nullptr;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_DECLREQ(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &t,
                             &d, &decl, &pairs, &names, &b);
  if (!fixtures::ok(b)) {
    EXPECT_TRUE(refused(b) && !t && !d && !pairs && !names);
    return false;
  }
  EXPECT_TRUE(inside(m, t) && inside(m, d) && inside(m, names));
  return true;
}

bool parse_canc(char *m) {
  StatusBlock b;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_CANCREQ(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &names, &b);
  if (!fixtures::ok(b)) {
    EXPECT_TRUE(refused(b) && !names);
    return false;
  }
  EXPECT_TRUE(inside(m, names));
  return true;
}

// Reads replies through the GET reply parser; the sample it is paired with is an UNS reply, so
// both types go through the one parser.
bool parse_rep(char *m) {
  StatusBlock b;
  TavroTplItem *t = nullptr;
  uint32_t *p1 = nullptr, *st = nullptr, *p2 = nullptr;
  char *names = nullptr, *data = nullptr;
  TAVRO_SERVER_PARSE_GETREP(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &t, &p1, &names, &data, &st, &p2, &b);
  if (!fixtures::ok(b)) {
    EXPECT_TRUE(refused(b) && !t && !p1 && !names && !data && !st && !p2);
    return false;
  }
  EXPECT_TRUE(inside(m, t) && inside(m, p1) && inside(m, data) && inside(m, st) &&
              inside(m, p2) && inside(m, names));
  // The names, the data and the statuses are readable to their ends.
  char *tag = TAVRO_SERVER_TAG(m, 0, &b);
  // strlen walks to the terminator, so a name that ran out of the buffer would be caught here by
  // AddressSanitizer. A null tag is let through.
  if (tag) {
    EXPECT_TRUE(inside(m, tag + std::strlen(tag)));
  }
  return true;
}

// Checks both ends of the body: body + len may equal the end of the message but not pass it.
bool parse_cmd(char *m) {
  StatusBlock b;
  char *body = nullptr;
  uint32_t len = 0;
  TAVRO_SERVER_PARSE_MSG(m, nullptr, &len, nullptr, &body, &b);
  if (!fixtures::ok(b)) {
    EXPECT_TRUE(refused(b) && !body);
    return false;
  }
  EXPECT_TRUE(inside(m, body) && inside(m, body + len));
  return true;
}

// Also builds a resume reply from the same message, so that the builder is run over bad input too.
// Only the parser's block decides the result; b2 is not looked at.
bool parse_mgmt(char *m) {
  StatusBlock b;
  int32_t code = 0;
  TAVRO_MGMT_PARSE_REPLY(m, &code, nullptr, &b);
  char *reply = nullptr;
  StatusBlock b2;
  TAVRO_MGMT_BLD_RESUME_COLLABREPLY(m, nullptr, &reply, &b2);
  TAVRO_SERVER_FREEMSG(reply);
  if (!fixtures::ok(b)) {
    EXPECT_TRUE(refused(b));
    return false;
  }
  return true;
}

const Parser kAllParsers[] = {parse_get, parse_decl, parse_canc, parse_rep, parse_cmd, parse_mgmt};

// A tag_count_at of 0 means that the kind has no tag count, and a template_at of 0 that it has no
// data template. Samples own their message and can be moved but not copied, so each test calls
// samples() for a fresh set.
struct Sample {
  const char *what;
  Msg msg;
  Parser parser;
  uint32_t tag_count_at;  // body offset of the tag count
  uint32_t template_at;   // body offset of the data template
  uint32_t min_body;      // bytes of the fixed part of the body
};

std::vector<Sample> samples() {
  // The longest name has 5 characters, so each slot takes 6 bytes with its terminator and the
  // block 18. names_of relies on these figures.
  static const std::string names = fixtures::names_block({"ALPHA", "BETA", "GAMMA"});
  // One structure item that announces two members, followed by those two members. The template
  // spoils below change these items in place.
  static const TavroTplItem tpl[] = {item(7, 2, 1), item(4, 4, 2), item(3, 6, 1)};
  static const uint32_t words[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  TavroRequest r = {};
  r.addr = fixtures::addressing();
  r.first = 1;
  r.list_id = 5;
  r.frequency = 10;
  r.tags = {3, names.data(), 0, tpl, words, nullptr};
  TavroReply rep = {};
  rep.addr = r.addr;
  rep.tags = r.tags;
  rep.data = "0123456789abcdef";
  char *g = nullptr, *d = nullptr, *c = nullptr, *gr = nullptr, *cmd = nullptr, *mg = nullptr,
       *req = nullptr;
  StatusBlock b;
  TAVRO_BLD_GETREQ(&r, &g, &b);
  TAVRO_BLD_DECLREQ(&r, &d, &b);
  TAVRO_BLD_CANCREQ(&r, &c, &b);
  TAVRO_BLD_REPLY(TAVRO_TT_UNS, &rep, &gr, &b);
  ServiceAddress client = MakeAddress("client7", "CLI7");
  TAVRO_BLD_STORE_CMD(&r.addr, 3, &client, sizeof client, &cmd, &b);
  // This request is only the input for the forward status reply, so it is freed once the reply is
  // built and is not a sample itself.
  TAVRO_BLD_MGMT_REQ(40, &r.addr, &req, &b);
  TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(req, nullptr, 1, &mg, &b);
  TAVRO_SERVER_FREEMSG(req);
  std::vector<Sample> s;
  s.push_back({"GET request", Msg(g), parse_get, 48, 56, 0});
  s.push_back({"DECL request", Msg(d), parse_decl, 48, 56, 0});
  s.push_back({"CANC request", Msg(c), parse_canc, 48, 0, 0});
  s.push_back({"UNS reply", Msg(gr), parse_rep, 24, 32, 0});
  s.push_back({"MSG notification", Msg(cmd), parse_cmd, 0, 0, 4});
  s.push_back({"forward status reply", Msg(mg), parse_mgmt, 0, 0, 8});
  return s;
}

// The body follows the header and the message template: with TplSize 3 and 12-byte items it starts
// 36 bytes after the header. TplSize is read from the message, so call this before spoiling that
// field.
uint32_t body_at(const char *m) {
  return TAVRO_HDR_SIZE + tavro::rd32(m + TAVRO_OFF_TPLSIZE) * TAVRO_TPL_ITEM_SIZE;
}

// Runs every parser over buf; returns whether the sample's own accepted it.
bool run_all(std::vector<char> &buf, const Parser &own) {
  // The results are dropped because a foreign parser may accept or refuse; what counts is that the
  // checks inside each wrapper hold and that nothing reads outside the buffer.
  for (const Parser &p : kAllParsers) p(buf.data());
  return own(buf.data());
}

// The control for the other tests: were a sample refused when whole, its refusals after a cut or a
// spoil would prove nothing.
TEST(MalformedMessages, SoundSamplesParse) {
  for (Sample &s : samples()) {
    std::vector<char> buf = fixtures::exact_copy(s.msg.get());
    EXPECT_TRUE(run_all(buf, s.parser)) << s.what;
  }
}

TEST(MalformedMessages, EveryTruncationIsRefused) {
  for (Sample &s : samples()) {
    uint32_t size = fixtures::size_of(s.msg.get());
    // Starts at 8 because the size field must fit. MsgSize is set to the cut length, so the header
    // agrees with the buffer and the cut can be noticed only from the contents.
    for (uint32_t len = 8; len < size; ++len) {
      std::vector<char> buf = fixtures::exact_copy(s.msg.get(), len, len);
      bool accepted = run_all(buf, s.parser);
      // A notification or management body has no fixed end: only cuts into
      // its fixed part must be refused.
      bool fixed_end = s.tag_count_at != 0;
      // For the MSG notification, whose fixed part is 4 bytes, a cut that leaves 3 body bytes must
      // be refused, while one that leaves 4 may be accepted.
      if (fixed_end || len < body_at(s.msg.get()) + s.min_body) {
        EXPECT_FALSE(accepted) << s.what << " cut to " << len;
      }
    }
  }
}

struct Spoil {
  const char *what;
  bool needs_tags;  // applies only to kinds with a tag count
  // Changes buf (a sound copy); may resize it and its MsgSize.
  std::function<void(std::vector<char> &, const Sample &)> apply;
};

// size is what the header claims and len what the buffer really holds, so the two can disagree.
// len must be at least 8, or the write of the size would fall outside.
void set_size(std::vector<char> &buf, uint32_t size, size_t len) {
  buf.resize(len, 0);
  tavro::wr32(buf.data() + TAVRO_OFF_SIZE, size);
}
// Finds the body through the TplSize in buf, so that field must still be sound.
void set_body_word(std::vector<char> &buf, uint32_t off, uint32_t v) {
  tavro::wr32(buf.data() + body_at(buf.data()) + off, v);
}
// Counts 18 bytes back from the end, so the buffer must still have its original length. Index 3 is
// the H of ALPHA, 5 its terminator and 11 the terminator of BETA's slot.
char *names_of(std::vector<char> &buf, const Sample &s) {
  // The names end the message: their width is known from the sample.
  (void)s;
  return buf.data() + buf.size() - 3 * 6;
}

// Each entry spoils one thing and leaves the rest sound, so a refusal can be put down to it. The
// overflow case picks 0x40000000 because times 12 it is 0x300000000, whose low 32 bits are 0: a
// 32-bit product would look like an empty template.
const Spoil kSpoils[] = {
    {"MsgSize one more than the data", true,
     [](auto &b, auto &) { set_size(b, b.size() + 1, b.size() + 1); }},
    {"MsgSize 40 more than the data", true,
     [](auto &b, auto &) { set_size(b, b.size() + 40, b.size() + 40); }},
    {"MsgSize below a header", false, [](auto &b, auto &) { set_size(b, 291, 291); }},
    {"MsgSize zero", false, [](auto &b, auto &) { set_size(b, 0, 8); }},
    {"MsgSize above the largest message", false,
     [](auto &b, auto &) { set_size(b, (24u << 20) + 1, b.size()); }},
    {"TplSize past the end", false,
     [](auto &b, auto &) {
       // The smallest item count that cannot fit: with 30 bytes after the header, 30 / 12 + 1 is 3
       // items, which need 36.
       tavro::wr32(b.data() + TAVRO_OFF_TPLSIZE, (b.size() - TAVRO_HDR_SIZE) / 12 + 1);
     }},
    {"TplSize overflowing 32 bits", false,
     [](auto &b, auto &) { tavro::wr32(b.data() + TAVRO_OFF_TPLSIZE, 0x40000000u); }},
    {"tag count one too large", true,
     [](auto &b, auto &s) { set_body_word(b, s.tag_count_at, 4); }},
    {"tag count huge", true,
     [](auto &b, auto &s) { set_body_word(b, s.tag_count_at, 0x7FFFFFFFu); }},
    {"tag count negative", true,
     [](auto &b, auto &s) { set_body_word(b, s.tag_count_at, 0xFFFFFFFFu); }},
    {"first name shorter than its slot", true,
     [](auto &b, auto &s) { names_of(b, s)[3] = '\0'; }},
    {"middle slot without its terminator", true,
     [](auto &b, auto &s) { names_of(b, s)[2 * 6 - 1] = 'X'; }},
    {"names without any terminator", true,
     [](auto &b, auto &s) { std::memset(names_of(b, s), 'N', 3 * 6); }},
    {"data template not a structure", true,
     [](auto &b, auto &s) {
       // Overwrites the type of the first item, 7 in the samples. CANC has no data template, so it
       // loses the first name's terminator instead and still has something to refuse.
       if (s.template_at) b[body_at(b.data()) + s.template_at] = 4;
       else names_of(b, s)[5] = 'X';
     }},
    {"data template members past the end", true,
     [](auto &b, auto &s) {
       // Offset 4 within an item is its size, which for a structure is the number of members that
       // follow.
       if (s.template_at) set_body_word(b, s.template_at + 4, 0x00FFFFFFu);
       else names_of(b, s)[5] = 'X';
     }},
    {"data record past the end (a request: above the largest record)", true,
     [](auto &b, auto &s) {
       // The reply is known by its tag count at 24; the requests have theirs at 48.
       bool reply = s.tag_count_at == 24;
       // 12 skips the structure item and 8 reaches the count of its first member, which is 4 bytes
       // in size. The reply then claims 4 MiB of data, far more than it holds. A request carries
       // no data to run past, so it claims 128 MiB to exceed the limit on a record.
       if (s.template_at) set_body_word(b, s.template_at + 12 + 8, reply ? 0x00100000u : 0x02000000u);
       else names_of(b, s)[5] = 'X';
     }},
};

class SpoiltMessage : public ::testing::TestWithParam<Spoil> {};

TEST_P(SpoiltMessage, IsRefusedWithoutReadingOutside) {
  const Spoil &sp = GetParam();
  for (Sample &s : samples()) {
    if (sp.needs_tags && s.tag_count_at == 0) continue;
    // A fresh copy for each sample, since apply writes to the buffer and may resize it.
    std::vector<char> buf = fixtures::exact_copy(s.msg.get());
    sp.apply(buf, s);
    EXPECT_FALSE(run_all(buf, s.parser)) << s.what << ": " << sp.what;
  }
}

// Test names may hold only letters, digits and underscores, so the index is used and the
// description goes into the failure message.
INSTANTIATE_TEST_SUITE_P(Spoils, SpoiltMessage, ::testing::ValuesIn(kSpoils),
                         [](const auto &info) { return "spoil" + std::to_string(info.index); });

TEST(MalformedMessages, NullMessageIsAnArgumentError) {
  StatusBlock b;
  // Starts as a non-null value that must not be dereferenced, so the null found afterwards was
  // written by the parser.
  char *names = reinterpret_cast<char *>(1);
  TAVRO_SERVER_PARSE_CANCREQ(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &names, &b);
  EXPECT_TRUE(fixtures::failed_with(b, TAVRO_E_ARG));
  EXPECT_EQ(names, nullptr);
  TAVRO_SERVER_PARSE_UNSREP(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &b);
  EXPECT_TRUE(fixtures::failed_with(b, TAVRO_E_ARG));
  TAVRO_MGMT_PARSE_REPLY(nullptr, nullptr, nullptr, &b);
  EXPECT_TRUE(fixtures::failed_with(b, TAVRO_E_ARG));
}

}  // namespace
