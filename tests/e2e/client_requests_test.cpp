// tavro_client get, declare and cancel: what reaches the store service of
// the named gateway, and how bad arguments and an absent service end.
#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/addresses.h"
#include "tests/support/registration.h"

namespace {

// Runs the client with real command lines and decodes the request that arrives, field by field,
// then checks the error texts for command lines that cannot work. Capture moves the raw message
// from the messaging server into a vector, and the TAVRO_SERVER_PARSE functions take it apart.
// Names splits the tag names out of it: they lie at a fixed width, read off the first one, so that
// one must be blank-padded to the full width and end in a null; the padding is then stripped.
std::vector<std::string> Names(const char *names, int32_t count) {
  std::vector<std::string> out;
  size_t width = std::strlen(names) + 1;
  for (int32_t i = 0; i < count; ++i) {
    std::string n(names + i * width);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    out.push_back(n);
  }
  return out;
}

class ClientRequests : public ClientTest {
 protected:
  // Runs the client and takes the one message it sends to the service
  // this test registered; the client's exit status goes to *rc.
  std::vector<char> Capture(const std::vector<std::string> &args, int *rc) {
    ChildProcess c;
    std::vector<char> got;
    // On a failed start *rc keeps its old value, perhaps 0 from an earlier run, so callers also
    // have to check that the result is not empty.
    if (!c.Start(ProgramPath("tavro_client"), args, env_, dir_ + "capture.out")) return got;
    StatusBlock blk;
    char *msg = nullptr;
    for (int i = 0; i < 100 && got.empty(); ++i) {
      int32_t n = TAVRO_SERVER_RECEIVE(100, &msg, &blk);
      if (n > 0 && msg) got.assign(msg, msg + n);
    }
    TAVRO_SERVER_RECEIVE(10, &msg, &blk);  // acknowledges the request
    *rc = c.WaitExit(std::chrono::seconds(30));
    output_ = c.Output();
    return got;
  }
  std::string output_;
};

// A 13-character gateway name: its store service drops the first three.
TEST_F(ClientRequests, EachRequestReachesTheStoreServiceBuiltFromItsOptions) {
  // The name loses 3 of its 13 characters, and the 10 left plus _ST give this service. The get
  // below names the gateway in lower case and must still arrive here.
  Registration store;
  ASSERT_TRUE(store.Register(0, "DEFGHIJKLM_ST"));
  StatusBlock blk;

  int rc = -1;
  std::vector<char> get =
      Capture({"get", "abcdefghijklm", "--tag", "CNT.A", "--tag", "STR.LONGER", "--list-id", "9",
               "--frequency", "3"},
              &rc);
  ASSERT_EQ(rc, 0) << output_;
  ASSERT_FALSE(get.empty());
  {
    char *m = get.data();
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m), static_cast<uint32_t>(TAVRO_TT_GET));
    int32_t list = 0, count = 0, freq = 0;
    TavroTplItem *tpl = nullptr;
    char *names = nullptr;
    TAVRO_SERVER_PARSE_GETREQ(m, nullptr, nullptr, &list, nullptr, nullptr, &count, &freq, &tpl,
                              nullptr, &names, &blk);
    ASSERT_LE(blk.code[0], 0);
    EXPECT_EQ(list, 9);
    EXPECT_EQ(freq, 3);
    // Has to be an ASSERT: the copy of three items and the split of the names below rely on there
    // being two tags.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(Names(names, count), (std::vector<std::string>{"CNT.A", "STR.LONGER"}));
    // One more than the tags: item 0 is the struct, whose size 2 is the number of tags, and items
    // 1 and 2 describe CNT.A and STR.LONGER. No --template was given, so the client chose these
    // types itself.
    TavroTplItem items[3];
    std::memcpy(items, tpl, sizeof items);
    EXPECT_EQ(items[0].type, TAVRO_DT_STRUCT);
    EXPECT_EQ(items[0].size, 2u);
    EXPECT_EQ(items[1].type, TAVRO_DT_INT32);  // the gateway's counters
    EXPECT_EQ(items[2].type, TAVRO_DT_STRING);
    EXPECT_EQ(items[2].size, 32u);
    EXPECT_EQ(FieldName(TAVRO_SERVER_MSGDEST(m)->service), "DEFGHIJKLM_ST");
    // With neither --reply-service nor --from, the reply address and the request source are both
    // TAVRO_CLIENT on the test's node. The declare and cancel below change one each.
    EXPECT_EQ(FieldName(TAVRO_SERVER_REPDEST(m)->node), node_);
    EXPECT_EQ(FieldName(TAVRO_SERVER_REPDEST(m)->service), "TAVRO_CLIENT");
    EXPECT_EQ(FieldName(TAVRO_SERVER_REQSRC(m)->service), "TAVRO_CLIENT");
  }

  std::vector<char> decl =
      Capture({"declare", "ABCDEFGHIJKLM", "--tag", "I16.X", "--tag", "DBL.Y", "--template",
               "int16,double", "--frequency", "-5", "--deadband", "abs:0.5", "--deadband",
               "pct:2", "--reply-service", "SINK"},
              &rc);
  ASSERT_EQ(rc, 0) << output_;
  ASSERT_FALSE(decl.empty());
  {
    char *m = decl.data();
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m), static_cast<uint32_t>(TAVRO_TT_DECL));
    int32_t list = 0, count = 0, freq = 0;
    TavroTplItem *tpl = nullptr;
    TavroDeadband *db = nullptr;
    ServiceAddress declared;
    TAVRO_SERVER_PARSE_DECLREQ(m, nullptr, nullptr, &list, nullptr, nullptr, &count, &freq, &tpl,
                               &db, &declared, nullptr, nullptr, &blk);
    ASSERT_LE(blk.code[0], 0);
    // The command line has no --list-id, so this is the default.
    EXPECT_EQ(list, 1);
    // A declare takes a negative frequency, and "-5" must be read as the value, not as another
    // option. A get refuses anything not above 0, as the next test shows.
    EXPECT_EQ(freq, -5);
    ASSERT_EQ(count, 2);
    TavroTplItem items[3];
    std::memcpy(items, tpl, sizeof items);
    EXPECT_EQ(items[1].type, TAVRO_DT_INT16);
    EXPECT_EQ(items[2].type, TAVRO_DT_DOUBLE);
    // Deadbands follow the order of the tags: abs:0.5 for I16.X arrives as kind 1 with 0.5, pct:2
    // for DBL.Y as kind 2 with 2.0.
    TavroDeadband d[2];
    std::memcpy(d, db, sizeof d);
    EXPECT_EQ(d[0].kind, 1u);
    EXPECT_FLOAT_EQ(d[0].value, 0.5f);
    EXPECT_EQ(d[1].kind, 2u);
    EXPECT_FLOAT_EQ(d[1].value, 2.0f);
    EXPECT_EQ(FieldName(declared.node), node_);
    EXPECT_EQ(FieldName(declared.service), "SINK");
  }

  std::vector<char> canc = Capture(
      {"cancel", "ABCDEFGHIJKLM", "--tag", "CNT.A", "--list-id", "9", "--from", "OTHER"}, &rc);
  ASSERT_EQ(rc, 0) << output_;
  ASSERT_FALSE(canc.empty());
  {
    char *m = canc.data();
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m), static_cast<uint32_t>(TAVRO_TT_CANC));
    int32_t list = 0, count = 0;
    char *names = nullptr;
    TAVRO_SERVER_PARSE_CANCREQ(m, nullptr, nullptr, &list, nullptr, nullptr, &count, nullptr,
                               &names, &blk);
    ASSERT_LE(blk.code[0], 0);
    EXPECT_EQ(list, 9);
    EXPECT_EQ(Names(names, count), std::vector<std::string>{"CNT.A"});
    // The --from name replaces TAVRO_CLIENT as the source of the request.
    EXPECT_EQ(FieldName(TAVRO_SERVER_REQSRC(m)->service), "OTHER");
  }
}

TEST_F(ClientRequests, BadArgumentsAndAnAbsentStoreServiceFailWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;  // in the output; null: any parse error
  };
  const std::string tooLong(32, 'S');
  // Several rows sit just past a limit: a gateway name of 16 characters where 15 are allowed,
  // three deadbands for two tags, and two lists from id 2147483647, the second of which would not
  // fit an int32_t. The NOSUCHGW rows have valid arguments and fail only at the send, with a short
  // timeout.
  const Case cases[] = {
      {{"get", "GW"}, nullptr},  // no --tag
      {{"get", "GW", "--tag", "A", "--frequency", "0"}, "--frequency must be above 0"},
      {{"get", "GW", "--tag", "A", "--lists", "0"}, "--lists must be 1 to 10000"},
      {{"get", "GW", "--tag", "A", "--list-id", "2147483647", "--lists", "2"},
       "past the largest list id"},
      {{"get", "GW", "--tag", "A", "--template", "float,float"}, "2 type(s) for 1 tag(s)"},
      {{"get", "GW", "--tag", "A", "--template", "string:0"}, "unknown type"},
      {{"get", "ABCDEFGHIJKLMNOP", "--tag", "A"}, "DLGP must have 1 to 15 characters"},
      {{"get", "GW", "--tag", "A B"}, "without blanks"},
      {{"get", "GW", "--tag", "A", "--reply-service", tooLong}, "--reply-service must have"},
      {{"declare", "GW", "--tag", "A", "--deadband", "abs:-1"}, "a deadband is none"},
      {{"declare", "GW", "--tag", "A", "--tag", "B", "--deadband", "none", "--deadband", "none",
        "--deadband", "none"},
       "one --deadband for every tag"},
      {{"get", "NOSUCHGW", "--tag", "A", "--timeout", "1"}, "GET to "},
      {{"cancel", "NOSUCHGW", "--tag", "A", "--timeout", "1"}, "CANC to "},
  };
  for (const Case &c : cases) {
    std::string out;
    int rc = Client(c.args, &out);
    std::string what = c.args[0] + " " + c.args[1] + " ...";
    EXPECT_NE(rc, 0) << what;
    // Rows with a reason must exit with exactly 1 and print it; a row without one only has to exit
    // with something other than 0.
    if (c.reason) {
      EXPECT_EQ(rc, 1) << what;
      EXPECT_NE(out.find(c.reason), std::string::npos) << what << ": " << out;
    }
  }
}

}  // namespace
