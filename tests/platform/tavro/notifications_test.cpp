// Notifications, store commands, management messages and header access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/tavro/message_fixtures.h"

using fixtures::Msg;

namespace {

// Without a body the message is exactly one header long. With a body, a template describing it is
// added, and the body forms the last bytes of the message.
TEST(Notifications, HeaderOnlyAndWithBody) {
  TavroAddressing a = fixtures::addressing();
  for (uint32_t tt : {7u, 13u, 16u}) {
    char *raw = nullptr;
    StatusBlock blk;
    TAVRO_BLD_NOTIF(tt, &a, nullptr, 0, &raw, &blk);
    ASSERT_TRUE(fixtures::ok(blk));
    Msg m(raw);
    EXPECT_EQ(TAVRO_SERVER_MSGSIZE(m.get()), TAVRO_HDR_SIZE);
    EXPECT_EQ(TAVRO_SERVER_MSGTYPE(m.get()), 3u);
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m.get()), tt);
    EXPECT_STREQ(TAVRO_SERVER_REQSRC(m.get())->node, "client1.plant");
  }
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_NOTIF(TAVRO_TT_SHUT, &a, "bye", 3, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  Msg m(raw);
  EXPECT_TRUE(fixtures::template_describes_body(m.get()));
  // The message size counts header, template and body, so size minus 3 is where "bye" starts.
  EXPECT_EQ(std::memcmp(m.get() + TAVRO_SERVER_MSGSIZE(m.get()) - 3, "bye", 3), 0);
  // TAVRO_TT_GET is not accepted as a notification type, and below, a null body with a length of 4
  // is refused as well.
  TAVRO_BLD_NOTIF(TAVRO_TT_GET, &a, nullptr, 0, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  TAVRO_BLD_NOTIF(TAVRO_TT_SHUT, &a, nullptr, 4, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
}

// The payload is a std::string because it may contain zero bytes; its size, not a terminator, sets
// the length. The what text only labels failures.
struct CommandCase {
  const char *what;
  uint32_t command;
  std::string payload;
};

class StoreCommand : public ::testing::TestWithParam<CommandCase> {};

// The body on the wire is a four-byte command word followed by the payload, so both parsers must
// report 4 more than the payload size: 26 for the 22-byte file name, 4 for a command without
// payload.
TEST_P(StoreCommand, BothParsersGiveCommandLengthAndBody) {
  const CommandCase &c = GetParam();
  TavroAddressing a = fixtures::addressing();
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_BLD_STORE_CMD(&a, c.command, c.payload.data(), static_cast<uint32_t>(c.payload.size()),
                      &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  Msg m(raw);
  std::vector<char> buf = fixtures::exact_copy(m.get());
  char *msg = buf.data();
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(msg), 15u);
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(msg), 3u);
  EXPECT_TRUE(fixtures::template_describes_body(msg));

  // w3 starts at 9 so that the expected 0 proves the parser wrote it. The same trick is used for
  // w2 before the second parser.
  uint32_t w1 = 0, w2 = 0, w3 = 9;
  char *body = nullptr;
  TAVRO_SERVER_PARSE_MSG(msg, &w1, &w2, &w3, &body, &blk);
  ASSERT_TRUE(fixtures::ok(blk)) << c.what;
  EXPECT_EQ(w1, c.command);
  EXPECT_EQ(w2, 4 + c.payload.size());
  EXPECT_EQ(w3, 0u);
  EXPECT_EQ(tavro::rd32(body), c.command);
  EXPECT_EQ(std::memcmp(body + 4, c.payload.data(), c.payload.size()), 0);

  ServiceAddress src = {};
  int32_t length = 0;
  char *body2 = nullptr;
  w2 = 9;
  // Here the length comes back in its own signed argument, and w2 receives the value that w3 had
  // in the first parser.
  TAVRO_SERVER_PARSE_TPL_MSG(msg, &w1, &src, &w2, &length, &body2, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  EXPECT_EQ(length, static_cast<int32_t>(4 + c.payload.size()));
  EXPECT_EQ(w2, 0u);
  // Equal pointers show that both parsers point into the message itself; the body is valid only as
  // long as buf is.
  EXPECT_EQ(body2, body);
  // The node comes back without its domain, though the same fixture gives client1.plant as the
  // header's request source.
  EXPECT_STREQ(src.node, "client1");
  EXPECT_STREQ(src.service, "CLI");
}

// An address is 64 bytes, 32 for the node and 32 for the service. A len of 63 drops the last byte.
std::string address_payload(size_t len) {
  ServiceAddress client = MakeAddress("client7", "CLI7");
  return std::string(reinterpret_cast<const char *>(&client), sizeof client).substr(0, len);
}

// The length 22 takes in the zero after the 21 characters of the file name, which command 2
// requires. The 63-byte address is expected to build and parse too, with a body length of 67.
INSTANTIATE_TEST_SUITE_P(
    Commands, StoreCommand,
    ::testing::Values(CommandCase{"store configuration", 1, ""},
                      CommandCase{"new store file", 2, std::string("/data/TAVRO_STORE_a.b", 22)},
                      CommandCase{"remove store file", 3, address_payload(64)},
                      CommandCase{"remove store file one byte short", 3, address_payload(63)},
                      CommandCase{"startup info", 4, ""},
                      CommandCase{"clean-up", 5, address_payload(64)}));

TEST(StoreCommandParsers, RefuseBodiesTooShortOrUnterminatedNames) {
  TavroAddressing a = fixtures::addressing();
  char *raw = nullptr;
  StatusBlock blk;
  // Two bytes cannot hold the four-byte command word.
  TAVRO_BLD_NOTIF(TAVRO_TT_MSG, &a, "ab", 2, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  Msg shortbody(raw);
  // A non-null starting value, so that the null check below proves the parser cleared the pointer
  // on failure.
  char *body = reinterpret_cast<char *>(1);
  TAVRO_SERVER_PARSE_MSG(shortbody.get(), nullptr, nullptr, nullptr, &body, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_MALFORMED));
  EXPECT_EQ(body, nullptr);

  // A file name that does not end inside the message.
  const char cmd[] = {2, 0, 0, 0, 'a', 'b', 'c'};
  // The notification builder does not look inside the body, so it can produce a message that the
  // store command builder refuses, as the call with "abc" below shows.
  TAVRO_BLD_NOTIF(TAVRO_TT_MSG, &a, cmd, sizeof cmd, &raw, &blk);
  Msg unterminated(raw);
  int32_t length = -1;
  TAVRO_SERVER_PARSE_TPL_MSG(unterminated.get(), nullptr, nullptr, nullptr, &length, &body, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_MALFORMED));
  // On failure the length keeps the caller's value, here the -1 it started with.
  EXPECT_EQ(length, -1);
  TAVRO_BLD_STORE_CMD(&a, 2, "abc", 3, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  // A null message is an argument error, not a malformed message.
  TAVRO_SERVER_PARSE_MSG(nullptr, nullptr, nullptr, nullptr, &body, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
}

// Each case builds a request, answers it with the reply builder for its type and parses that
// reply. The answer goes to the reply destination if the request has one, otherwise to the
// requesting service.
TEST(Management, RequestsAndTheirRepliesGoBackToTheAskingService) {
  TavroAddressing a = fixtures::addressing();
  StatusBlock result;
  TAVRO_SERVER_INITBLK(&result);
  constexpr int32_t kAppCode = 13301;  // an application's code: carried as it is
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kAppCode, &result);
  // Type 40 appears twice, with and without a reply destination, and with both values of the
  // paused flag. The other types must report paused as 0.
  struct Case {
    uint32_t tt;
    bool with_rep_dest;
    int32_t paused;
  } cases[] = {{37, true, 0}, {39, false, 0}, {40, true, 1}, {40, false, 0}};
  for (const Case &c : cases) {
    // A copy for each case, so that clearing the reply destination does not carry over to the next
    // one.
    TavroAddressing ra = a;
    if (!c.with_rep_dest) std::memset(&ra.rep_dest, 0, sizeof ra.rep_dest);
    char *raw = nullptr;
    StatusBlock blk;
    TAVRO_BLD_MGMT_REQ(c.tt, &ra, &raw, &blk);
    ASSERT_TRUE(fixtures::ok(blk));
    Msg req(raw);
    EXPECT_EQ(TAVRO_SERVER_MSGTYPE(req.get()), 1u);
    EXPECT_EQ(TAVRO_SERVER_MSGSIZE(req.get()), TAVRO_HDR_SIZE);
    char *rep = nullptr;
    StatusBlock spare;
    if (c.tt == 37) TAVRO_MGMT_BLD_REFRESH_COLLABREPLY(req.get(), &result, &rep, &spare);
    // A null result block is allowed and stands for success: the parsed code is then 0 instead of
    // kAppCode.
    if (c.tt == 39) TAVRO_MGMT_BLD_RESUME_COLLABREPLY(req.get(), nullptr, &rep, &spare);
    if (c.tt == 40) TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(req.get(), &result, c.paused, &rep, &spare);
    ASSERT_TRUE(fixtures::ok(spare));
    Msg reply(rep);
    EXPECT_EQ(TAVRO_SERVER_MSGTYPE(rep), 2u);
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(rep), c.tt);
    EXPECT_TRUE(fixtures::template_describes_body(rep));
    // CLI_RX is the fixture's reply destination and CLI its requester, so the service name tells
    // which address was chosen.
    EXPECT_STREQ(TAVRO_SERVER_MSGDEST(rep)->service, c.with_rep_dest ? "CLI_RX" : "CLI");
    EXPECT_STREQ(TAVRO_SERVER_MSGSRC(rep)->service, "MYSVC_ST");
    EXPECT_STREQ(TAVRO_SERVER_REQSRC(rep)->node, "client1.plant");
    int32_t code = -1, paused = -1;
    TAVRO_MGMT_PARSE_REPLY(rep, &code, &paused, &blk);
    ASSERT_TRUE(fixtures::ok(blk));
    EXPECT_EQ(code, c.tt == 39 ? 0 : kAppCode);
    EXPECT_EQ(paused, c.paused);
  }
  // Again a non-null start: a refused type, here 38, must leave the output pointer null.
  char *raw = reinterpret_cast<char *>(1);
  StatusBlock blk;
  TAVRO_BLD_MGMT_REQ(38, &a, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  EXPECT_EQ(raw, nullptr);
  TAVRO_MGMT_BLD_RESUME_COLLABREPLY(nullptr, nullptr, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
  // A reply without its two words does not parse.
  TAVRO_BLD_NOTIF(TAVRO_TT_SHUT, &a, "1234567", 7, &raw, &blk);
  Msg shortreply(raw);
  TAVRO_MGMT_PARSE_REPLY(shortreply.get(), nullptr, nullptr, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_MALFORMED));
}

// The header update writes only the 32-byte node half of the reply destination. The test compares
// against a saved copy to show that every other byte stays.
TEST(Management, PauseRecordAndCollaborativeHeaderUpdate) {
  ServiceAddress st = MakeAddress("dev1", "MYSVC_ST");
  char *raw = nullptr;
  StatusBlock blk;
  TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(&st, &st, &raw, &blk);
  ASSERT_TRUE(fixtures::ok(blk));
  Msg m(raw);
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(raw), 41u);
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(raw), 3u);
  EXPECT_EQ(TAVRO_SERVER_MSGSIZE(raw), TAVRO_HDR_SIZE);
  EXPECT_EQ(tavro::rd32(raw + TAVRO_OFF_PRIORITY), 5u);
  EXPECT_STREQ(TAVRO_SERVER_REQSRC(raw)->service, "MYSVC_ST");

  std::vector<char> before(raw, raw + TAVRO_HDR_SIZE);
  // Filling the field with x first shows that the update also clears the 27 bytes behind the five
  // letters of nodeB.
  std::memset(raw + TAVRO_OFF_REPDEST, 'x', 32);
  TAVRO_COLLAB_MSG_HEADER_UPDATE(raw, "nodeB");
  EXPECT_STREQ(TAVRO_SERVER_REPDEST(raw)->node, "nodeB");
  for (int i = 5; i < 32; ++i) EXPECT_EQ(raw[TAVRO_OFF_REPDEST + i], 0);
  // Nothing else of the header changes; a 40-character name is cut to 32.
  std::memcpy(raw + TAVRO_OFF_REPDEST, before.data() + TAVRO_OFF_REPDEST, 32);
  // With the node field restored, the whole header can be compared in one step.
  EXPECT_EQ(std::memcmp(raw, before.data(), TAVRO_HDR_SIZE), 0);
  TAVRO_COLLAB_MSG_HEADER_UPDATE(raw, "0123456789012345678901234567890123456789");
  // The cut name fills all 32 bytes and leaves no room for a terminating zero, so it is compared
  // by length and not as a string.
  EXPECT_EQ(std::memcmp(raw + TAVRO_OFF_REPDEST, "01234567890123456789012345678901", 32), 0);
  // The service half starts 32 bytes further on; a name copied without the limit would run into
  // it.
  EXPECT_EQ(std::memcmp(raw + TAVRO_OFF_REPDEST + 32, before.data() + TAVRO_OFF_REPDEST + 32, 32), 0);
  TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(nullptr, &st, &raw, &blk);
  EXPECT_TRUE(fixtures::failed_with(blk, TAVRO_E_ARG));
}

// The offsets are written as numbers on purpose of checking the layout itself. Addresses take 64
// bytes each: 24 + 64 = 88, 88 + 64 = 152 for the type, then 156 + 64 = 220 and 220 + 64 = 284.
TEST(HeaderAccess, FieldsAndAddressesAtTheirOffsets) {
  std::vector<char> h(TAVRO_HDR_SIZE, 0);
  tavro::wr32(h.data() + 4, 292);
  tavro::wr32(h.data() + 8, 77);
  tavro::wr32(h.data() + 152, 11);
  tavro::wr32(h.data() + 284, 2);
  char *m = h.data();
  EXPECT_EQ(TAVRO_SERVER_MSGSIZE(m), 292u);
  EXPECT_EQ(TAVRO_SERVER_TRANSNUM(m), 77u);
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m), 11u);
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(m), 2u);
  ServiceAddress a = MakeAddress("n1", "s1"), b = MakeAddress("n2", "s2"),
                 c = MakeAddress("n3", "s3");
  TAVRO_SERVER_SET_MSGSRC(m, &a);
  TAVRO_SERVER_SET_MSGDEST(m, &b);
  TAVRO_SERVER_SET_REPDEST(m, &c);
  // The accessors return pointers into the message, not copies, so writing through them changes
  // the header.
  EXPECT_EQ(reinterpret_cast<char *>(TAVRO_SERVER_MSGSRC(m)), m + 156);
  EXPECT_EQ(reinterpret_cast<char *>(TAVRO_SERVER_MSGDEST(m)), m + 220);
  EXPECT_EQ(reinterpret_cast<char *>(TAVRO_SERVER_REQSRC(m)), m + 24);
  EXPECT_EQ(reinterpret_cast<char *>(TAVRO_SERVER_REPDEST(m)), m + 88);
  EXPECT_STREQ(m + 156 + 32, "s1");
  EXPECT_STREQ(m + 220, "n2");
  EXPECT_STREQ(m + 88 + 32, "s3");
  // For a null message the number accessors give 0 and the address accessor gives null.
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(nullptr), 0u);
  EXPECT_EQ(TAVRO_SERVER_MSGSIZE(nullptr), 0u);
  EXPECT_EQ(TAVRO_SERVER_REPDEST(nullptr), nullptr);
  TAVRO_SERVER_SET_MSGSRC(nullptr, &a);  // no effect, no crash
  TAVRO_SERVER_FREEMSG(nullptr);
}

TEST(HeaderAccess, BuiltMessagesHaveSignatureAndIncreasingTransactionNumbers) {
  TavroAddressing a = fixtures::addressing();
  // Starting at 0 also requires the first transaction number to be above zero.
  uint32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    char *raw = nullptr;
    StatusBlock blk;
    TAVRO_BLD_MGMT_REQ(37, &a, &raw, &blk);
    Msg m(raw);
    // The signature is read byte by byte, low byte first, so the check does not depend on the byte
    // order of the machine.
    EXPECT_EQ(static_cast<unsigned char>(raw[0]) | (static_cast<unsigned char>(raw[1]) << 8),
              0x5A5A);
    // Only growth is required, not steps of one, since the numbers need not start afresh for this
    // test.
    EXPECT_GT(TAVRO_SERVER_TRANSNUM(raw), last);
    last = TAVRO_SERVER_TRANSNUM(raw);
  }
}

}  // namespace
