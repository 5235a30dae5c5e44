// GET, DECL and CANC requests: recorded, saved, passed on to the DLGP
// service with the store service as reply destination; bad requests are
// logged and change nothing.
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "core/dispatch.h"
#include "base/log_throttle.h"
#include "core/request_handlers.h"
#include "core_fixture.h"
#include "lists/list_files.h"

namespace {

// Builds GET, DECL and CANC messages, runs them through DispatchMessage and checks what they leave
// in the in-memory lists, the saved list files, the log and the messages sent out. Handle
// dispatches and frees a message, TakeSent hands over what went out, and ExpectPassedOn or TagsOf
// looks into it. The lists, the collaborative settings and the sender log are globals, so a test
// that loops over cases resets what an earlier case may have left. TakeSent also empties what it
// returns, so a set-up request is followed by a call whose result is dropped.
const ServiceAddress kStore = MakeAddress("NODE1", "MYSVC_ST");
const ServiceAddress kDlgp = MakeAddress("NODE1", "MYSVC");

// A null path counts as a missing file and never reaches stat, so the result of a file name
// function can be passed in directly.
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
    DispatchAtOnce(msg);
    TAVRO_SERVER_FREEMSG(msg);
  }
};

// Only the two routing addresses change on the way: the message goes to the gateway and replies
// come back to the store service, while the request source still names the client that asked.
void ExpectPassedOn(std::vector<char> &m, uint32_t transType) {
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(m.data()), transType);
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_MSGDEST(m.data()), kDlgp));
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REPDEST(m.data()), kStore));
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REQSRC(m.data()), kClient));
}

TEST_F(RequestTest, GetIsRecordedSavedAndPassedOnReaddressed) {
  Handle(BuildGet(RequestSpec{}));
  // Fatal, because the lines below read entry 0.
  ASSERT_EQ(ScanEntries(), 1);
  const ScanListEntry &e = gScanList.entries[0];
  EXPECT_EQ(e.listId, 7);
  EXPECT_EQ(e.frequency, 10);
  // The entry keeps the client's own reply address. The copy passed on names kStore instead, so
  // the entry is where the client's address has to survive.
  EXPECT_TRUE(SameAddress(e.replyDest, kClient));
  EXPECT_TRUE(FileExists(scanListFileName(&gProcess.dlgpAddress)));
  EXPECT_GE(log_.CountId(7029), 1) << log_.All();  // change log: entry added
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u) << log_.All();
  ExpectPassedOn(sent[0], TAVRO_TT_GET);
  int32_t listId = 0, freq = 0;
  StatusBlock blk;
  // Null pointers stand for the fields this test does not need. A first status code of 0 or less
  // is taken as a successful parse throughout these tests.
  TAVRO_SERVER_PARSE_GETREQ(sent[0].data(), nullptr, nullptr, &listId, nullptr, nullptr, nullptr,
                            &freq, nullptr, nullptr, nullptr, &blk);
  EXPECT_LE(blk.code[0], 0);
  EXPECT_EQ(listId, 7);
  EXPECT_EQ(freq, 10);
}

TEST_F(RequestTest, FailedPassOnIsLoggedAndTheEntryStays) {
  // Armed before the dispatch, since the request is passed on while DispatchMessage runs. The one
  // failing send is the one to the gateway.
  tavro_test_fail_sends(1, TAVRO_E_NO_RESPONDER);
  Handle(BuildGet(RequestSpec{}));
  // The entry is recorded independently of the send: a failed pass-on does not roll it back.
  EXPECT_EQ(ScanEntries(), 1);
  EXPECT_EQ(log_.Count("Failed to pass the GET request for listid=7 on to service MYSVC"), 1)
      << log_.All();
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(RequestTest, DeclarationAnsweredByTheGatewayGoesToTheUnsolList) {
  RequestSpec s;
  // The frequency picks the list: 0 puts the declaration in the unsol list, while the polled
  // declarations in the next test, with -10, go to the scan list.
  s.frequency = 0;
  Handle(BuildDecl(s));
  EXPECT_EQ(ScanEntries(), 0);
  ASSERT_EQ(UnsolEntries(), 1);
  // The client's declared address lives on in the entry only. The message passed on declares
  // kStore in its place, as the parse further down shows.
  EXPECT_TRUE(SameAddress(gUnsolList.entries[0].declared, kClientData));
  EXPECT_TRUE(FileExists(unsolListFileName(&gProcess.dlgpAddress)));
  EXPECT_GE(log_.CountId(7039), 1) << log_.All();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectPassedOn(sent[0], TAVRO_TT_DECL);
  ServiceAddress declared;
  // A start value that the request does not carry, so that the 0 expected below must have been
  // written by the parser.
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
    // Both cases use the same list id, so the entry of the first must be gone before the second is
    // counted.
    EmptyScanList();
    RequestSpec s;
    // The minus sign marks a polled declaration. The entry keeps it as -10, but the GET built from
    // it carries the plain interval, so the parse below expects 10.
    s.frequency = -10;
    s.first = c.first;
    Handle(BuildDecl(s));
    ASSERT_EQ(ScanEntries(), 1) << log_.All();
    EXPECT_EQ(gScanList.entries[0].frequency, -10);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << log_.All();
    ExpectPassedOn(sent[0], TAVRO_TT_GET);
    // The field holds a number of template items, not bytes. It is copied out with memcpy because
    // its offset in the character buffer need not be aligned for a uint32_t.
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
  // The declaration is a polled one so that there is a scan list entry to cancel. The cancel
  // reuses the same spec and so names the same list and tags, which empties the entry and removes
  // it.
  Handle(BuildDecl(s));
  // Drops the GET that the declaration caused, leaving only the cancel to be counted below.
  TakeSent();
  Handle(BuildCanc(s));
  EXPECT_EQ(ScanEntries(), 0) << log_.All();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectPassedOn(sent[0], TAVRO_TT_CANC);
  // The cancel travels on as a request of its own, with the request message type unchanged.
  EXPECT_EQ(TAVRO_SERVER_MSGTYPE(sent[0].data()), static_cast<uint32_t>(TAVRO_MT_REQ));
}

// A cancel from a collaborative node for a list that another collaborative
// node declared goes to the gateway under that node's name, once.
TEST_F(RequestTest, CollaborativeCancelIsRedirectedToTheDeclaringNode) {
  // The map and the name list are filled by hand in place of a loaded configuration file. Both
  // have to name the same members.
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

  // Copies the declaration so that list id and tags match it. The source node is the only
  // difference, and so the only reason for the redirect.
  RequestSpec canc = decl;
  canc.source = MakeAddress("CNODEB", "CLIENT");
  Handle(BuildCanc(canc));
  EXPECT_EQ(log_.Count("Tavro Collaborative - TAVRO_TT_CANC: Changed CNODEB to CNODEA"), 1)
      << log_.All();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(sent[0].data()), static_cast<uint32_t>(TAVRO_TT_CANC));
  // The gateway sees the cancel as coming from CNODEA, the node it knows from the declaration,
  // although CNODEB sent it.
  EXPECT_STREQ(TAVRO_SERVER_REQSRC(sent[0].data())->node, "CNODEA");
  EXPECT_TRUE(SameAddress(*TAVRO_SERVER_MSGDEST(sent[0].data()), kDlgp));
  // Passing the redirected cancel on does not take the entry out of the unsol list, which is why
  // the second cancel below still finds the declaring node.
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

// The tag count of a passed-on GET, DECL or CANC; -1 when it does not parse.
int32_t TagsOf(std::vector<char> &m) {
  int32_t tags = -1;
  StatusBlock blk;
  char *p = m.data();
  switch (TAVRO_SERVER_TRANSTYPE(p)) {
    case TAVRO_TT_GET:
      TAVRO_SERVER_PARSE_GETREQ(p, nullptr, nullptr, nullptr, nullptr, nullptr, &tags, nullptr,
                                nullptr, nullptr, nullptr, &blk);
      break;
    case TAVRO_TT_DECL:
      TAVRO_SERVER_PARSE_DECLREQ(p, nullptr, nullptr, nullptr, nullptr, nullptr, &tags, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
      break;
    case TAVRO_TT_CANC:
      TAVRO_SERVER_PARSE_CANCREQ(p, nullptr, nullptr, nullptr, nullptr, nullptr, &tags, nullptr,
                                 nullptr, &blk);
      break;
  }
  return tavro_failed(&blk) ? -1 : tags;
}

// What the scan and unsol list files hold, loaded into tables of their own.
struct ReloadedLists {
  std::unique_ptr<ScanListTable> scan = std::make_unique<ScanListTable>();
  std::unique_ptr<ChangeFilterTable> filters = std::make_unique<ChangeFilterTable>();
  std::unique_ptr<UnsolListTable> unsol = std::make_unique<UnsolListTable>();
  // The checks are non-fatal because a fatal googletest assertion returns from its function and
  // cannot be used in a constructor. A failed load is reported and the object is still built.
  ReloadedLists() {
    StatusBlock blk;
    loadScanList(scan.get(), filters.get(), scanListFileName(&gProcess.dlgpAddress), 0, &blk);
    EXPECT_LE(blk.code[0], 0) << "scan list file not loaded";
    loadUnsolList(unsol.get(), unsolListFileName(&gProcess.dlgpAddress), &blk);
    EXPECT_LE(blk.code[0], 0) << "unsol list file not loaded";
  }
  // The unique_ptrs free the tables but not what their entries point to, so the request copies and
  // the filters are released first. Entry i of the scan list and filter i belong together, so one
  // index serves both.
  ~ReloadedLists() {
    for (int32_t i = 0; i < scan->count; ++i) {
      std::free(scan->entries[i].requestCopy);
      clearChangeFilter(&filters->filters[i]);
    }
  }
};

// A request without tags is handled as any other: a GET or a declaration
// is recorded, saved and passed on, a polled declaration or a cancel of no
// tags changes no entry, and a collaborative cancel is still redirected.
// Each case is proved by the list entry, what reaches the gateway, and the
// list files read back.
TEST_F(RequestTest, RequestsWithoutTagsAreRecordedAndPassedOn) {
  const ServiceAddress nodeA = MakeAddress("CNODEA", "CLIENT");
  const ServiceAddress nodeB = MakeAddress("CNODEB", "CLIENT");
  // Uses the source as reply destination too, so that a request from a collaborative node is
  // consistent in itself and not a mix with the default client.
  auto shape = [](int32_t frequency, int tags, ServiceAddress source) {
    RequestSpec s;
    s.frequency = frequency;
    s.tags = tags;
    s.source = source;
    s.replyDest = source;
    return s;
  };
  struct Sent {
    uint32_t transType;
    const char *reqSrcNode;
    int32_t tags;
  };
  // The expected values describe the state after the request, not after the set-up. In the polled
  // DECL of an entry with tags, the set-up leaves one entry with 2 tags; the declaration of no
  // tags then sends nothing and the filter must still hold 2. In the GET that replaces one with
  // tags, the same 2 must drop to 0.
  struct Case {
    const char *name;
    std::vector<std::function<char *()>> before;  // handled first, what they send dropped
    // A function and not a finished message, because Handle frees what it is given and the message
    // should be built only when its case runs.
    std::function<char *()> request;
    int32_t scanEntries, unsolEntries;  // in memory and in the files read back
    int32_t filterTags;                 // of the scan list entry, when there is one
    std::vector<Sent> sent;             // each to the gateway
    const char *line;                   // a line the request logs, or null
  } cases[] = {
      {"GET", {}, [&] { return BuildGet(shape(10, 0, kClient)); }, 1, 0, 0,
       {{TAVRO_TT_GET, "CLIENTNODE", 0}}, nullptr},
      {"GET replacing one with tags", {[&] { return BuildGet(shape(10, 2, kClient)); }},
       [&] { return BuildGet(shape(20, 0, kClient)); }, 1, 0, 0,
       {{TAVRO_TT_GET, "CLIENTNODE", 0}}, nullptr},
      {"DECL answered by the gateway", {}, [&] { return BuildDecl(shape(0, 0, kClient)); }, 0, 1,
       0, {{TAVRO_TT_DECL, "CLIENTNODE", 0}}, nullptr},
      {"polled DECL: no request to build", {}, [&] { return BuildDecl(shape(-10, 0, kClient)); },
       0, 0, 0, {}, nullptr},
      {"polled DECL of an entry with tags", {[&] { return BuildDecl(shape(-10, 2, kClient)); }},
       [&] { return BuildDecl(shape(-10, 0, kClient)); }, 1, 0, 2, {}, nullptr},
      {"CANC", {[&] { return BuildGet(shape(10, 2, kClient)); }},
       [&] { return BuildCanc(shape(0, 0, kClient)); }, 1, 0, 0,
       {{TAVRO_TT_CANC, "CLIENTNODE", 0}}, nullptr},
      {"CANC naming a tag of a GET entry of none",
       {[&] { return BuildGet(shape(10, 0, kClient)); }},
       [&] { return BuildCanc(shape(0, 1, kClient)); }, 1, 0, 0,
       {{TAVRO_TT_CANC, "CLIENTNODE", 1}}, nullptr},
      {"collaborative CANC of a list another node declared",
       {[&] { return BuildDecl(shape(0, 2, nodeA)); }},
       [&] { return BuildCanc(shape(0, 0, nodeB)); }, 0, 1, 0, {{TAVRO_TT_CANC, "CNODEA", 0}},
       "Tavro Collaborative - TAVRO_TT_CANC: Changed CNODEB to CNODEA"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EmptyScanList();
    clearUnsolList(&gUnsolList);
    // The files are read back at the end of the case, so a file left by the previous case must not
    // be there to be mistaken for this one's.
    std::filesystem::remove(scanListFileName(&gProcess.dlgpAddress));
    std::filesystem::remove(unsolListFileName(&gProcess.dlgpAddress));
    gLoop.collaborative.nodes = {{"CNODEA", "P"}, {"CNODEB", "P"}};
    gLoop.collaborative.nodeNames = {"CNODEA", "CNODEB"};
    for (const auto &b : c.before) Handle(b());
    // Sent messages and log lines of the set-up are dropped only after all of it has been handled.
    // From here on both hold the traces of the request under test alone.
    TakeSent();
    log_.Clear();

    Handle(c.request());
    EXPECT_EQ(log_.Count("Rejected"), 0) << log_.All();
    EXPECT_TRUE(log_.Texts("BLK").empty()) << log_.All();  // no call failed
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
    }
    EXPECT_EQ(ScanEntries(), c.scanEntries);
    EXPECT_EQ(UnsolEntries(), c.unsolEntries);
    if (c.scanEntries == 1) {
      EXPECT_EQ(gScanList.entries[0].listId, 7);
      // Filter 0 is the one that goes with scan list entry 0, so its tag count tells how many tags
      // the entry has left.
      EXPECT_EQ(gChangeFilters.filters[0].tagCount, c.filterTags);
    }

    auto sent = TakeSent();
    // Fatal, because the loop indexes the expected messages with the same i.
    ASSERT_EQ(sent.size(), c.sent.size()) << log_.All();
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(sent[i].data()), c.sent[i].transType);
      EXPECT_TRUE(SameAddress(*TAVRO_SERVER_MSGDEST(sent[i].data()), kDlgp));
      EXPECT_STREQ(TAVRO_SERVER_REQSRC(sent[i].data())->node, c.sent[i].reqSrcNode);
      EXPECT_EQ(TagsOf(sent[i]), c.sent[i].tags);
      if (c.sent[i].transType != TAVRO_TT_CANC) {
        EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REPDEST(sent[i].data()), kStore));
      }
    }

    ReloadedLists files;
    int32_t scanInFile = 0, unsolInFile = 0;
    // Adds up the inUse marks instead of relying on count, so unused slots below count do not
    // distort the number of live entries.
    for (int32_t i = 0; i < files.scan->count; ++i) scanInFile += files.scan->entries[i].inUse;
    for (int32_t i = 0; i < files.unsol->count; ++i) unsolInFile += files.unsol->entries[i].inUse;
    EXPECT_EQ(scanInFile, c.scanEntries);
    EXPECT_EQ(unsolInFile, c.unsolEntries);
    // The expectations above do not stop the test, so entry 0 is compared only when memory and
    // file both hold one.
    if (c.scanEntries == 1 && scanInFile == 1) {
      const ScanListEntry &mine = gScanList.entries[0], &back = files.scan->entries[0];
      EXPECT_EQ(back.frequency, mine.frequency);
      // Equal sizes are a precondition of the memcmp below, which would otherwise read past the
      // end of a shorter copy.
      ASSERT_EQ(back.requestSize, mine.requestSize);
      EXPECT_EQ(std::memcmp(back.requestCopy, mine.requestCopy, mine.requestSize), 0);
      EXPECT_EQ(files.filters->filters[0].tagCount, c.filterTags);
    }
    if (c.unsolEntries == 1 && unsolInFile == 1) {
      EXPECT_EQ(files.unsol->entries[0].listId, 7);
    }
  }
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
      {"GET with too many tags",
       [&] { return BuildGet(variant([](RequestSpec &s) { s.tags = kMaxRequestTags + 1; })); },
       "too many tags"},
      {"DECL truncated", [&] { return truncated(BuildDecl(RequestSpec{}), 1); },
       "Rejected DECL request"},
      {"DECL names do not match the count", [&] { return wrongCount(BuildDecl(RequestSpec{})); },
       "Rejected DECL request"},
      {"DECL without declared address",
       [&] { return BuildDecl(variant([](RequestSpec &s) { s.declared = MakeAddress("", ""); })); },
       "Invalid declared address for this request, listid=7"},
      {"CANC truncated", [&] { return truncated(BuildCanc(RequestSpec{}), 2); },
       "Rejected CANC request"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ResetSenderLog(&gSenderLog);  // one sender for every case: each case's line is due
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
    ResetSenderLog(&gSenderLog);
    std::vector<char> m = HeaderOnly(TAVRO_MT_REQ, tt);
    DispatchAtOnce(m.data());
    EXPECT_EQ(log_.Count("the request does not parse"), 1) << log_.All();
    EXPECT_EQ(ScanEntries(), 0);
  }
}

}  // namespace
