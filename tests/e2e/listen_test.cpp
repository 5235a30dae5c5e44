// tavro_client listen: every reply that reaches it is recorded with its
// transaction number, list, source and values, and the summary counts
// duplicates, replies out of order and gaps in the CNT.* counters, also
// across a restart with --resume.
#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/addresses.h"
#include "tests/support/registration.h"

namespace {

// Plays the gateway's side by itself: the test process registers as FEEDER, builds replies in
// memory and sends them to a tavro_client listener running as a child process under the name LSN.
// Each test then compares the listener's printed summary and its record file with the replies it
// sent. Built messages stay in built_ until TearDown, so a test can send one twice or read its
// transaction number after the send.
class Listen : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before registering.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(registration_.Register(0, "FEEDER"));
    self_ = registration_.Self();
  }
  void TearDown() override {
    for (char *m : built_) TAVRO_SERVER_FREEMSG(m);
    built_.clear();
  }

  // A reply of list 3 with CNT.N = counter and STR.S = text, as if the
  // store service `from` forwarded it to the listener.
  char *Reply(uint32_t kind, const std::string &from, int32_t counter, const char *text) {
    // Each name fills name_width, 6 bytes with its terminator; the literal's own closing NUL
    // completes the second.
    const char names[] = "CNT.N\0STR.S";
    // The int32 takes 4 bytes and the string 16, which together make the 20 bytes of data below.
    TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                          {TAVRO_DT_STRING, 0, 16, 1}};
    char data[20] = {};
    std::memcpy(data, &counter, 4);
    // Copies at most 15 characters into the zeroed buffer, so the last byte stays NUL even for a
    // longer text.
    std::strncpy(data + 4, text, 15);
    TavroReply r;
    std::memset(&r, 0, sizeof r);
    r.addr.msg_src = MakeAddress(node_, from);
    r.addr.msg_dest = MakeAddress(node_, "LSN");
    r.addr.req_src = r.addr.msg_dest;
    r.list_id = 3;
    r.tags.count = 2;
    r.tags.names = names;
    r.tags.name_width = 6;
    r.tags.data_tpl = tpl;
    r.data = data;
    char *msg = nullptr;
    StatusBlock blk;
    TAVRO_BLD_REPLY(kind, &r, &msg, &blk);
    // A failed build returns null and is not kept; callers assert on the pointer before sending.
    if (msg) built_.push_back(msg);
    return msg;
  }

  bool Send(char *msg) {
    StatusBlock blk;
    TAVRO_SERVER_SEND(50, msg, &blk);
    return !tavro_failed(&blk);
  }

  Registration registration_;
  ServiceAddress self_{};
  std::vector<char *> built_;
};

TEST_F(Listen, RecordsEveryReplyAndCountsDuplicatesDisorderAndGaps) {
  std::string record = dir_ + "rec.txt";
  ChildProcess l;
  ASSERT_TRUE(StartListener(&l, "LSN", {"--record", record, "--count", "6"}, dir_ + "l.out"))
      << l.Output();
  // Built before the others and sent fifth: the build order gives it the smaller number, so the
  // order of these calls matters.
  char *early = Reply(TAVRO_TT_GET, "GW_ST", 3, "early");  // smaller transaction number
  char *one = Reply(TAVRO_TT_GET, "GW_ST", 1, "a b=c%");
  char *two = Reply(TAVRO_TT_GET, "GW_FW", 2, "x");
  char *five = Reply(TAVRO_TT_GET, "GW_ST", 5, "x");
  char *uns = Reply(TAVRO_TT_UNS, "GW_ST", 6, "x");
  ASSERT_TRUE(early && one && two && five && uns);
  // The counters arrive as 1, 2, 2, 5, 3, 6. The step from 2 to 5 is one gap with 3 and 4 missing,
  // and the late 3 does not lower that count. The sixth message, duplicate included, meets --count
  // 6 and ends the listener.
  for (char *m : {one, two, two, five, early, uns}) ASSERT_TRUE(Send(m));
  ASSERT_EQ(l.WaitExit(), 0);
  std::string out = l.Output();

  EXPECT_EQ(SummaryValue(out, "received"), 6) << out;
  EXPECT_EQ(SummaryValue(out, "uns"), 1);
  EXPECT_EQ(SummaryValue(out, "duplicates"), 1);
  EXPECT_EQ(SummaryValue(out, "out_of_order"), 1);  // the early one
  EXPECT_EQ(SummaryValue(out, "gaps"), 1);          // 2 -> 5
  EXPECT_EQ(SummaryValue(out, "missing"), 2);
  EXPECT_EQ(SummaryValue(out, "from_forward"), 2);
  EXPECT_EQ(SummaryValue(out, "from_store"), 4);

  std::vector<RecordLine> lines = ReadRecord(record);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].n, 1u);
  EXPECT_EQ(lines[0].trans, TAVRO_SERVER_TRANSNUM(one));
  EXPECT_EQ(lines[0].list, 3);
  EXPECT_EQ(lines[0].kind, "GET");
  EXPECT_EQ(lines[0].src, node_ + "/GW_ST");
  EXPECT_EQ(lines[0].Tag("CNT.N"), "1");
  // The percent sign is encoded as well, so an encoded space cannot be confused with a literal %20
  // in the value.
  EXPECT_EQ(lines[0].Tag("STR.S"), "a%20b%3Dc%25");  // a line keeps its shape
  EXPECT_EQ(lines[1].src, node_ + "/GW_FW");
  EXPECT_EQ(lines[2].trans, lines[1].trans);  // the duplicate is on file too
  EXPECT_EQ(lines[5].kind, "UNS");
  EXPECT_EQ(lines[5].Tag("CNT.N"), "6");
}

TEST_F(Listen, ResumeCarriesTheChecksAcrossARestart) {
  std::string record = dir_ + "rec.txt";
  char *one = Reply(TAVRO_TT_GET, "GW_ST", 1, "x");
  char *two = Reply(TAVRO_TT_GET, "GW_ST", 2, "x");
  char *four = Reply(TAVRO_TT_GET, "GW_FW", 4, "x");
  ASSERT_TRUE(one && two && four);
  {
    ChildProcess l;
    ASSERT_TRUE(StartListener(&l, "LSN", {"--record", record}, dir_ + "l1.out")) << l.Output();
    ASSERT_TRUE(Send(one));
    ASSERT_TRUE(Send(two));
    // Both lines must be on file before the signal, or the listener could stop before recording
    // the second.
    ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() == 2; }));
    l.Signal(SIGTERM);  // the client goes away; its summary still comes
    ASSERT_EQ(l.WaitExit(), 0);
    EXPECT_EQ(SummaryValue(l.Output(), "received"), 2) << l.Output();
    EXPECT_EQ(SummaryValue(l.Output(), "gaps"), 0);
  }
  ChildProcess l;
  // The count of 2 covers this run alone, since the file already holds two lines.
  ASSERT_TRUE(StartListener(&l, "LSN", {"--record", record, "--resume", "--count", "2"},
                            dir_ + "l2.out"))
      << l.Output();
  ASSERT_TRUE(Send(two));  // already on file before the restart
  ASSERT_TRUE(Send(four));
  ASSERT_EQ(l.WaitExit(), 0);
  std::string out = l.Output();
  EXPECT_EQ(SummaryValue(out, "received"), 2) << out;
  EXPECT_EQ(SummaryValue(out, "duplicates"), 1);
  // Counter 4 follows the 2 recorded before the restart, so only 3 is missing, although the two
  // replies come from different services.
  EXPECT_EQ(SummaryValue(out, "gaps"), 1);
  EXPECT_EQ(SummaryValue(out, "missing"), 1);
  std::vector<RecordLine> lines = ReadRecord(record);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].n, 4u);  // numbering goes on
  EXPECT_EQ(lines[3].Tag("CNT.N"), "4");
}

TEST_F(Listen, AServiceNameInUseIsRefused) {
  ChildProcess first;
  ASSERT_TRUE(StartListener(&first, "LSN", {}, dir_ + "l1.out")) << first.Output();
  std::string out;
  // The time limit ends this second listener should the name be accepted, so the test cannot hang.
  EXPECT_EQ(Client({"listen", "--service", "LSN", "--seconds", "1"}, &out), 1);
  EXPECT_NE(out.find("cannot register LSN"), std::string::npos) << out;
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

}  // namespace
