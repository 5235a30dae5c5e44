// The header check before a reply is stored and the dump of a bad header.
#include "store/header_check.h"
#include "store/header_check_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log_throttle.h"
#include "base/process.h"
#include "platform/tavro/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_fixture.h"
#include "tests/support/scoped_env.h"

using namespace storetest;

namespace {

// The defaults make a header the check accepts, so a test changes one field and knows what caused
// the refusal. The size of 400000 is above the 307200 that the dump prints as Max: with the limit
// on, the dump stars that figure, yet the size alone does not get the header refused.
struct Header {
  uint16_t sig = 0x5A5A;
  uint32_t msgType = 2, transType = 1, msgSize = 400000, transNum = 5, priority = 5, tplSize = 3;
};

// Fields are copied in the machine's own byte order with memcpy, which works whatever the
// alignment of their offsets. Bytes not written stay 0, so the two names end in zeros although
// they are copied without a terminator.
std::vector<char> headerBytes(const Header &h) {
  std::vector<char> m(TAVRO_HDR_SIZE, 0);
  std::memcpy(&m[TAVRO_OFF_SIG], &h.sig, 2);
  std::memcpy(&m[TAVRO_OFF_SIZE], &h.msgSize, 4);
  std::memcpy(&m[TAVRO_OFF_TRANSNUM], &h.transNum, 4);
  std::memcpy(&m[TAVRO_OFF_PRIORITY], &h.priority, 4);
  std::memcpy(&m[TAVRO_OFF_TRANSTYPE], &h.transType, 4);
  std::memcpy(&m[TAVRO_OFF_MSGTYPE], &h.msgType, 4);
  std::memcpy(&m[TAVRO_OFF_TPLSIZE], &h.tplSize, 4);
  std::memcpy(&m[TAVRO_OFF_MSGDEST], "NODE1", 5);
  // The service name follows the node name, 32 bytes into the destination field.
  std::memcpy(&m[TAVRO_OFF_MSGDEST + 32], "MYSVC_ST", 8);
  return m;
}

class HeaderCheck : public ::testing::Test {
 protected:
  // The log source MYSVC_ST expected below comes from this process name, and NODE1 is the node a
  // reply's sender has to be on in SourceTable.
  void SetUp() override { SetDefaultProcessSettings("MYSVC", "NODE1"); }
  // Off puts the variable back as it was instead of setting it to 0. The tests rely on a change
  // here reaching the next check in the same process.
  void sizeLimit(bool on) {
    if (on) env_.Set("TAVRO_MSG_SIZE_CHECK", "1");
    else env_.Restore();
  }
  ScopedEnv env_;
};

// Each row: the header, whether it is stored, and what the dump must hold.
TEST_F(HeaderCheck, FieldTable) {
  // An accepted row leaves dumpHas empty, because an accepted header must log nothing at all.
  struct Row {
    const char *what;
    Header h;
    bool limit;
    int accepted;
    std::vector<std::string> dumpHas;
  };
  Header sound;
  // The change is made to a copy, so a row cannot pass its altered field on to the next one.
  auto with = [&](auto change) {
    Header h = sound;
    change(h);
    return h;
  };
  // A star in the dump follows a value found bad. The rows sit on the edges: transaction type 41
  // passes while 0 and 42 do not, and priority fails at 0 and at 10. The two rows with priority 0
  // differ in the limit alone, which turns "Max 307200," into "Max 307200*,".
  const std::vector<Row> rows = {
      {"sound, 400000 bytes, limit on", sound, true, 1, {}},
      {"priority 0, limit on", with([](Header &h) { h.priority = 0; }), true, 0,
       {"Max 307200*,", "Priority 0*", "MsgType [REPLY],", "TransType [GET]\nMsgSize"}},
      {"priority 0, limit off", with([](Header &h) { h.priority = 0; }), false, 0,
       {"Max 307200,", "Priority 0*"}},
      {"priority 10", with([](Header &h) { h.priority = 10; }), false, 0, {"Priority 10*"}},
      {"bad signature", with([](Header &h) { h.sig = 0x1234; }), false, 0,
       {"MsgSig [0x1234]*,"}},
      {"trans type 0", with([](Header &h) { h.transType = 0; }), false, 0,
       {"TransType [UNKNOWN]*"}},
      {"trans type 41 passes", with([](Header &h) { h.transType = 41; }), false, 1, {}},
      {"trans type 42", with([](Header &h) { h.transType = 42; }), false, 0,
       {"TransType [UNKNOWN]*"}},
      {"msg type 4", with([](Header &h) { h.msgType = 4; }), false, 0, {"MsgType [UNKNOWN]*"}},
      {"size 0", with([](Header &h) { h.msgSize = 0; }), false, 0, {"MsgSize 0* Max 307200,"}},
      {"trans num 0", with([](Header &h) { h.transNum = 0; }), false, 0, {"TransNum 0*,"}},
      {"names in the dump", with([](Header &h) { h.transType = 37; h.priority = 0; }), false, 0,
       {"\n--------------Message listid # -12 -------------",
        "\nMessage header for store file w/bad fields will NOT be stored.",
        "TransType [REFRESH_COLLABORATIVE]\nMsgSize", "TplSize 3,", "NODE1", "MYSVC_ST"}},
  };
  for (const Row &r : rows) {
    // Set for each row before the check runs, since the setting of the row before would otherwise
    // still hold.
    sizeLimit(r.limit);
    std::vector<char> m = headerBytes(r.h);
    // A capture made inside the loop holds the lines of this row alone, which the count of exactly
    // one line depends on.
    LogCapture log;
    // The second argument is the list id, which the dump prints as "listid # -12".
    EXPECT_EQ(CheckStoreMessageHeader(m.data(), -12), r.accepted) << r.what;
    std::vector<LogLine> lines = log.Lines();
    if (r.accepted) {
      EXPECT_TRUE(lines.empty()) << r.what;
      continue;
    }
    // This has to be fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << r.what;
    EXPECT_EQ(lines[0].kind, "MSG") << r.what;
    EXPECT_EQ(lines[0].source, "MYSVC_ST") << r.what;
    for (const std::string &s : r.dumpHas)
      EXPECT_NE(lines[0].text.find(s), std::string::npos) << r.what << ": " << s << "\n"
                                                         << lines[0].text;
  }
}

// The array has 90 bytes but the dump is told 80, so bytes 80 to 89 act as a guard. A length under
// 80 shows that the cut text still has its terminator within the allowed part, and the 'z' at 85
// that the guard was not overwritten.
TEST_F(HeaderCheck, DumpStaysWithinItsBuffer) {
  Header h;
  h.priority = 0;
  std::vector<char> m = headerBytes(h);
  char small[90];
  std::memset(small, 'z', sizeof small);
  DumpStoreMessageHeader(m.data(), 1, small, 80);
  EXPECT_LT(std::strlen(small), 80u);
  EXPECT_EQ(small[85], 'z');
  char whole[1024];
  // With enough room the same header gives the later fields too, so it was the size given that cut
  // the first dump.
  DumpStoreMessageHeader(m.data(), 1, whole, sizeof whole);
  EXPECT_NE(std::string(whole).find("Message destination service"), std::string::npos);
}

}  // namespace

namespace {

// What a message says of its sender against what it names: a cancel from
// a sender off the node of the request source it names, and a reply from
// a sender off the gateway's node, are refused; everything else passes,
// whatever it names.
TEST_F(HeaderCheck, SourceTable) {
  // Nodes are compared exactly: "CLIENTNODE.x" does not match "CLIENTNODE", and "node1" does not
  // match "NODE1". Two empty names count as equal, so that cancel passes. A null line marks a row
  // that must log nothing.
  struct Row {
    uint32_t msgType, transType;
    const char *senderNode, *reqSrcNode;
    int passes;
    const char *line;  // the start of the refusal line
  } rows[] = {
      {1, 5, "CLIENTNODE", "CLIENTNODE", 1, nullptr},
      {1, 5, "OTHER", "CLIENTNODE", 0, "Cancel from node:OTHER service:SENDER ignored"},
      {1, 5, "CLIENTNODE", "CLIENTNODE.x", 0, "Cancel from node:CLIENTNODE service:SENDER"},
      {1, 5, "", "", 1, nullptr},
      {2, 1, "NODE1", "CLIENTNODE", 1, nullptr},
      {2, 11, "NODE1", "ANY", 1, nullptr},
      {2, 1, "OTHER", "CLIENTNODE", 0, "Reply from node:OTHER service:SENDER ignored"},
      {2, 11, "node1", "CLIENTNODE", 0, "Reply from node:node1 service:SENDER ignored"},
      {2, 3, "OTHER", "CLIENTNODE", 1, nullptr},  // a PUT reply: the dispatch logs it
      {1, 1, "OTHER", "CLIENTNODE", 1, nullptr},  // a GET names its own reply destination
      {1, 4, "OTHER", "CLIENTNODE", 1, nullptr},
      {3, 15, "OTHER", "CLIENTNODE", 1, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.msgType) + "/" + std::to_string(r.transType) + " " +
                 r.senderNode);
    // gSenderLog outlives a single call, so it is reset to keep the line a row expects from
    // depending on what earlier rows logged.
    ResetSenderLog(&gSenderLog);
    LogCapture log;
    Header h;
    h.msgType = r.msgType;
    h.transType = r.transType;
    std::vector<char> m = headerBytes(h);
    // strncpy fills the rest of the field with zeros, and an empty name leaves it all zero. A name
    // of full length would get no terminator; the ones here are shorter.
    std::strncpy(&m[TAVRO_OFF_MSGSRC], r.senderNode, TAVRO_NAME_LEN);
    std::memcpy(&m[TAVRO_OFF_MSGSRC + TAVRO_NAME_LEN], "SENDER", 6);
    std::strncpy(&m[TAVRO_OFF_REQSRC], r.reqSrcNode, TAVRO_NAME_LEN);
    EXPECT_EQ(CheckMessageSource(m.data()), r.passes);
    if (r.line == nullptr) {
      EXPECT_TRUE(log.Lines().empty()) << log.All();
    } else {
      EXPECT_NE(log.All().find(r.line), std::string::npos) << log.All();
    }
  }
}

}  // namespace
