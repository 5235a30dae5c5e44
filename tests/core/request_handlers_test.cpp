// GET, DECL and CANC requests: recorded, saved, passed on to the DLGP
// service with the store service as reply destination; bad requests are
// logged and change nothing.
#include <sys/stat.h>

#include <functional>

#include "core/dispatch.h"
#include "core/request_handlers.h"
#include "core_fixture.h"
#include "lists/list_files.h"

namespace {

const ServiceAddress kStore = MakeAddress("NODE1", "MYSVC_ST");
const ServiceAddress kDlgp = MakeAddress("NODE1", "MYSVC");

bool FileExists(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

class RequestTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    tavro_test_add_peer("NODE1", "MYSVC");  // the DLGP service answers pings
  }
  // Dispatches and frees a built message.
  void Handle(char *msg) {
    ASSERT_NE(msg, nullptr);
    DispatchMessage(msg);
    TAVRO_SERVER_FREEMSG(msg);
  }
};

void ExpectPassedOn(std::vector<char> &m, uint32_t transType) {
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m.data()), transType);
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_MSGDEST(m.data()), kDlgp));
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REPDEST(m.data()), kStore));
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REQSRC(m.data()), kClient));
}

TEST_F(RequestTest, GetIsRecordedSavedAndPassedOnReaddressed) {
  Handle(BuildGet(RequestSpec{}));
  ASSERT_EQ(ScanEntries(), 1);
  const ScanListEntry &e = gScanList.entries[0];
  EXPECT_EQ(e.listId, 7);
  EXPECT_EQ(e.frequency, 10);
  EXPECT_TRUE(SameAddress(e.replyDest, kClient));
  EXPECT_TRUE(FileExists(scanListFileName(&gProcess.dlgpAddress)));
  EXPECT_GE(log_.CountId(7029), 1) << log_.All();  // change log: entry added
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u) << log_.All();
  ExpectPassedOn(sent[0], TAVRO_TT_GET);
  int32_t listId = 0, freq = 0;
  StatusBlock blk;
  TAVRO_SERVER_PARSE_GETREQ(sent[0].data(), nullptr, nullptr, &listId, nullptr, nullptr, nullptr,
                            &freq, nullptr, nullptr, nullptr, &blk);
  EXPECT_LE(blk.code[0], 0);
  EXPECT_EQ(listId, 7);
  EXPECT_EQ(freq, 10);
}

TEST_F(RequestTest, FailedPassOnIsLoggedAndTheEntryStays) {
  tavro_test_fail_sends(1, TAVRO_E_NO_RESPONDER);
  Handle(BuildGet(RequestSpec{}));
  EXPECT_EQ(ScanEntries(), 1);
  EXPECT_EQ(log_.Count("Failed to pass the GET request for listid=7 on to service MYSVC"), 1)
      << log_.All();
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(RequestTest, DeclarationAnsweredByTheGatewayGoesToTheUnsolList) {
  RequestSpec s;
  s.frequency = 0;
  Handle(BuildDecl(s));
  EXPECT_EQ(ScanEntries(), 0);
  ASSERT_EQ(UnsolEntries(), 1);
  EXPECT_TRUE(SameAddress(gUnsolList.entries[0].declared, kClientData));
  EXPECT_TRUE(FileExists(unsolListFileName(&gProcess.dlgpAddress)));
  EXPECT_GE(log_.CountId(7039), 1) << log_.All();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectPassedOn(sent[0], TAVRO_TT_DECL);
  ServiceAddress declared;
  int32_t freq = -5;
  StatusBlock blk;
  TAVRO_SERVER_PARSE_DECLREQ(sent[0].data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &freq, nullptr, nullptr, &declared, nullptr, nullptr, &blk);
  ASSERT_LE(blk.code[0], 0);
  EXPECT_TRUE(SameAddress(declared, kStore));
  EXPECT_EQ(freq, 0);
}

// A polled declaration reaches the gateway as the GET request built for
// it: 14 template items, 17 with tag pairs.
TEST_F(RequestTest, PolledDeclarationIsPassedOnAsItsGetRequest) {
  struct Case {
    uint32_t first;
    uint32_t items;
  } cases[] = {{0, 14}, {1, 17}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    EmptyScanList();
    RequestSpec s;
    s.frequency = -10;
    s.first = c.first;
    Handle(BuildDecl(s));
    ASSERT_EQ(ScanEntries(), 1) << log_.All();
    EXPECT_EQ(gScanList.entries[0].frequency, -10);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << log_.All();
    ExpectPassedOn(sent[0], TAVRO_TT_GET);
    uint32_t tplSize;
    std::memcpy(&tplSize, sent[0].data() + TAVRO_OFF_TPLSIZE, 4);
    EXPECT_EQ(tplSize, c.items);
    int32_t freq = 0, tags = 0;
    StatusBlock blk;
    TAVRO_SERVER_PARSE_GETREQ(sent[0].data(), nullptr, nullptr, nullptr, nullptr, nullptr, &tags,
                              &freq, nullptr, nullptr, nullptr, &blk);
    EXPECT_LE(blk.code[0], 0);
    EXPECT_EQ(freq, 10);
    EXPECT_EQ(tags, 2);
  }
}

TEST_F(RequestTest, CancelIsAppliedSavedAndPassedOn) {
  RequestSpec s;
  s.frequency = -10;
  Handle(BuildDecl(s));
  TakeSent();
  Handle(BuildCanc(s));
  EXPECT_EQ(ScanEntries(), 0) << log_.All();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectPassedOn(sent[0], TAVRO_TT_CANC);
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(sent[0].data()), static_cast<uint32_t>(TAVRO_MT_REQ));
}

// A cancel from a collaborative node for a list that another collaborative
// node declared goes to the gateway under that node's name, once.
TEST_F(RequestTest, CollaborativeCancelIsRedirectedToTheDeclaringNode) {
  gLoop.collaborative.nodes = {{"CNODEA", "P"}, {"CNODEB", "P"}};
  gLoop.collaborative.nodeNames = {"CNODEA", "CNODEB"};
  RequestSpec decl;
  decl.listId = 5;
  decl.frequency = 0;
  decl.source = MakeAddress("CNODEA", "CLIENT");
  Handle(BuildDecl(decl));
  ASSERT_EQ(UnsolEntries(), 1);
  EXPECT_EQ(gUnsolList.entries[0].collaborative, 1);
  TakeSent();

  RequestSpec canc = decl;
  canc.source = MakeAddress("CNODEB", "CLIENT");
  Handle(BuildCanc(canc));
  EXPECT_EQ(log_.Count("Tavro Collaborative - TAVRO_TT_CANC: Changed CNODEB to CNODEA"), 1)
      << log_.All();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(sent[0].data()), static_cast<uint32_t>(TAVRO_TT_CANC));
  EXPECT_STREQ(TAVRO_SERVER_REQSRC(sent[0].data())->node, "CNODEA");
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_MSGDEST(sent[0].data()), kDlgp));
  EXPECT_EQ(UnsolEntries(), 1);

  // The declaring node's own cancel is passed on as it is.
  log_.Clear();
  canc.source = decl.source;
  Handle(BuildCanc(canc));
  EXPECT_EQ(log_.Count("Changed"), 0);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_STREQ(TAVRO_SERVER_REQSRC(sent[0].data())->node, "CNODEA");
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REPDEST(sent[0].data()), kStore));
}

// Requests that cannot be used: each is logged and changes nothing.
TEST_F(RequestTest, BadRequestsAreLoggedAndChangeNothing) {
  auto variant = [](std::function<void(RequestSpec &)> edit) {
    RequestSpec s;
    edit(s);
    return s;
  };
  // Cuts the message short by n bytes (the size field says so too).
  auto truncated = [](char *m, uint32_t n) {
    uint32_t size = TAVRO_SERVER_MSGSIZE(m) - n;
    std::memcpy(m + TAVRO_OFF_SIZE, &size, 4);
    return m;
  };
  // The tag count word of a GET/DECL body, raised by one.
  auto wrongCount = [](char *m) {
    uint32_t items;
    std::memcpy(&items, m + TAVRO_OFF_TPLSIZE, 4);
    char *count = m + TAVRO_HDR_SIZE + items * TAVRO_TPL_ITEM_SIZE + 48;
    int32_t n;
    std::memcpy(&n, count, 4);
    ++n;
    std::memcpy(count, &n, 4);
    return m;
  };
  struct Case {
    const char *name;
    std::function<char *()> build;
    const char *line;
  } cases[] = {
      {"GET reply destination without service",
       [&] {
         return BuildGet(
             variant([](RequestSpec &s) { s.replyDest = MakeAddress("CLIENTNODE", ""); }));
       },
       "Invalid reply destination for this request, listid=7"},
      {"GET without reply destination",
       [&] { return BuildGet(variant([](RequestSpec &s) { s.replyDest = MakeAddress("", ""); })); },
       "Invalid reply destination for this request, listid=7"},
      {"GET frequency 0", [&] { return BuildGet(variant([](RequestSpec &s) { s.frequency = 0; })); },
       "Unexpected GET request from node:CLIENTNODE service:CLIENT frequency:0 msec."},
      {"GET truncated", [&] { return truncated(BuildGet(RequestSpec{}), 3); },
       "Rejected GET request from node:CLIENTNODE service:CLIENT: the request does not parse"},
      {"GET names do not match the count", [&] { return wrongCount(BuildGet(RequestSpec{})); },
       "Rejected GET request"},
      {"GET truncated from a node holding a newline",
       [&] {
         return truncated(BuildGet(variant([](RequestSpec &s) {
                            s.source = MakeAddress("EVIL\nMSG [X]", "CLIENT");
                          })),
                          3);
       },
       "Rejected GET request from node:EVIL\\x0AMSG [X] service:CLIENT: the request does not "
       "parse"},
      {"GET without tags", [&] { return BuildGet(variant([](RequestSpec &s) { s.tags = 0; })); },
       "Rejected GET request from node:CLIENTNODE service:CLIENT: no tags"},
      {"GET with too many tags",
       [&] { return BuildGet(variant([](RequestSpec &s) { s.tags = kMaxRequestTags + 1; })); },
       "too many tags"},
      {"DECL truncated", [&] { return truncated(BuildDecl(RequestSpec{}), 1); },
       "Rejected DECL request"},
      {"DECL names do not match the count", [&] { return wrongCount(BuildDecl(RequestSpec{})); },
       "Rejected DECL request"},
      {"DECL without tags", [&] { return BuildDecl(variant([](RequestSpec &s) { s.tags = 0; })); },
       "Rejected DECL request from node:CLIENTNODE service:CLIENT: no tags"},
      {"DECL without declared address",
       [&] { return BuildDecl(variant([](RequestSpec &s) { s.declared = MakeAddress("", ""); })); },
       "Invalid declared address for this request, listid=7"},
      {"CANC truncated", [&] { return truncated(BuildCanc(RequestSpec{}), 2); },
       "Rejected CANC request"},
      {"CANC without tags", [&] { return BuildCanc(variant([](RequestSpec &s) { s.tags = 0; })); },
       "Rejected CANC request from node:CLIENTNODE service:CLIENT: no tags"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    char *m = c.build();
    ASSERT_NE(m, nullptr);
    Handle(m);
    EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
    EXPECT_EQ(ScanEntries(), 0);
    EXPECT_EQ(UnsolEntries(), 0);
    EXPECT_TRUE(TakeSent().empty());
  }
  // A frame of header only, for each request kind.
  for (uint32_t tt : {TAVRO_TT_GET, TAVRO_TT_DECL, TAVRO_TT_CANC}) {
    log_.Clear();
    std::vector<char> m = HeaderOnly(TAVRO_MT_REQ, tt);
    DispatchMessage(m.data());
    EXPECT_EQ(log_.Count("the request does not parse"), 1) << log_.All();
    EXPECT_EQ(ScanEntries(), 0);
  }
}

}  // namespace
