// The collaborative management requests: each is answered at its reply
// destination with the result and, for the forward status, the paused
// status; the handlers reach the collaborative control of the process.
#include <fstream>
#include <tuple>

#include "base/log_throttle.h"
#include "core/dispatch.h"
#include "core/management_handlers.h"
#include "core_fixture.h"
#include "lists/store_file_name.h"
#include "lists/list_index.h"

namespace {

// A management request from kClient to the store; replyTo zeros: none named.
std::vector<char> ManagementRequest(uint32_t transType, const ServiceAddress &replyTo) {
  TavroAddressing a{};
  a.msg_src = kClient;
  a.req_src = kClient;
  a.rep_dest = replyTo;
  a.msg_dest = MakeAddress("NODE1", "MYSVC_ST");
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_MGMT_REQ(transType, &a, &msg, &blk);
  EXPECT_LE(blk.code[0], 0);
  std::vector<char> out(msg, msg + TAVRO_SERVER_MSGSIZE(msg));
  TAVRO_SERVER_FREEMSG(msg);
  return out;
}

struct Answer {
  ServiceAddress to{};
  uint32_t msgType = 0, transType = 0;
  int32_t result = -1, paused = -1;
};

class ManagementHandlersTest : public CoreTest {
 protected:
  void AddEntry(int32_t slot, const char *node, const char *service, int32_t pauseRequested,
                int32_t isPaused) {
    StoreListEntry &e = gStoreList.entries[slot];
    std::memset(&e, 0, sizeof e);
    e.msgDest = MakeAddress(node, service);
    std::snprintf(e.FileName, sizeof e.FileName, "%s", MakeStoreFileName(&e.msgDest));
    e.FileHandle = -1;
    e.existsInList = 1;
    e.existsInDisk = 1;
    e.pauseRequested = pauseRequested;
    e.isPaused = isPaused;
    gStoreList.count = std::max(gStoreList.count, slot + 1);
    noteStoreListSlot(&gStoreList, slot);
  }

  void WriteCollaborative(const std::string &text) {
    std::ofstream(dataDir_ + "collaborative.conf", std::ios::trunc) << text;
  }

  // Dispatches the request and reads the one message the store sent.
  ::testing::AssertionResult Ask(uint32_t transType, Answer *answer,
                                 const ServiceAddress &replyTo = ServiceAddress{}) {
    std::vector<char> request = ManagementRequest(transType, replyTo);
    DispatchAtOnce(request.data());
    std::vector<std::vector<char>> sent = TakeSent();
    if (sent.size() != 1)
      return ::testing::AssertionFailure() << sent.size() << " messages sent\n" << log_.All();
    char *m = sent[0].data();
    answer->to = *TAVRO_SERVER_MSGDEST(m);
    answer->msgType = TAVRO_SERVER_MSGTYPE(m);
    answer->transType = TAVRO_SERVER_TRANSTYPE(m);
    StatusBlock blk;
    TAVRO_MGMT_PARSE_REPLY(m, &answer->result, &answer->paused, &blk);
    if (tavro_failed(&blk)) return ::testing::AssertionFailure() << "the reply does not parse";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ManagementHandlersTest, EachRequestIsAnsweredWhereItAsksWithItsLine) {
  const ServiceAddress elsewhere = MakeAddress("OTHERNODE", "ANSWERS");
  struct Case {
    uint32_t transType;
    ServiceAddress replyTo;
    const char *line;
  } cases[] = {
      {TAVRO_TT_REFRESH_COLLABORATIVE, {},
       "Tavro Collaborative - Received Refresh Collaborative message: 37"},
      {TAVRO_TT_RESUME_COLLABORATIVE, elsewhere,
       "Tavro Collaborative - Received Resume Collaborative message: 39"},
      {TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, {},
       "Tavro Collaborative - Received Get Collaborative queue status message: 40"},
      {TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, elsewhere,
       "Tavro Collaborative - Received Get Collaborative queue status message: 40"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transType);
    log_.Clear();
    ResetSenderLog(&gSenderLog);  // one sender for every case: each case's line is due
    Answer a;
    ASSERT_TRUE(Ask(c.transType, &a, c.replyTo));
    const bool named = c.replyTo.node[0] != '\0';
    EXPECT_EQ(FieldName(a.to.node), named ? "OTHERNODE" : "CLIENTNODE");
    EXPECT_EQ(FieldName(a.to.service), named ? "ANSWERS" : "CLIENT");
    EXPECT_EQ(a.msgType, static_cast<uint32_t>(TAVRO_MT_REPLY));
    EXPECT_EQ(a.transType, c.transType);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.paused, 0);
    std::vector<std::string> texts = log_.Texts("MSG", "MYSVC_ST");
    ASSERT_FALSE(texts.empty()) << log_.All();
    EXPECT_EQ(texts.front(), c.line);
    EXPECT_FALSE(log_.Has("facility=")) << log_.All();
  }
}

// The status is 1 while some requested pause has not taken effect; the line
// names the last entry with a pause requested, or says there is none.
TEST_F(ManagementHandlersTest, ForwardStatusAnswersAndNamesTheLastRequestedPause) {
  struct Case {
    const char *what;
    std::vector<std::tuple<const char *, int32_t, int32_t>> entries;  // node, requested, paused
    int32_t paused;
    const char *line;
  } cases[] = {
      {"empty list", {}, 0,
       "Tavro Collaborative - Sending status of forward queue for no destination with a pause "
       "requested as 0"},
      {"no pause requested", {{"NA", 0, 0}, {"NB", 0, 1}}, 0,
       "Tavro Collaborative - Sending status of forward queue for no destination with a pause "
       "requested as 0"},
      {"one pending", {{"NA", 1, 0}, {"NB", 0, 0}}, 1,
       "Tavro Collaborative - Sending status of forward queue for Node: NA, Service: CLI as 0"},
      {"pending, then a paused one last", {{"NA", 1, 0}, {"NB", 1, 1}, {"NC", 0, 0}}, 1,
       "Tavro Collaborative - Sending status of forward queue for Node: NB, Service: CLI as 1"},
      {"all taken effect", {{"NA", 1, 1}, {"NB", 1, 1}}, 0,
       "Tavro Collaborative - Sending status of forward queue for Node: NB, Service: CLI as 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetSenderLog(&gSenderLog);  // one sender for every case: each case's line is due
    clearStoreList(&gStoreList);
    int32_t slot = 0;
    for (const auto &[node, requested, paused] : c.entries)
      AddEntry(slot++, node, "CLI", requested, paused);
    log_.Clear();
    Answer a;
    ASSERT_TRUE(Ask(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, &a));
    EXPECT_EQ(a.paused, c.paused);
    EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
    EXPECT_EQ(log_.Count("Sending status of forward queue"), 1) << log_.All();
  }
}

// The handlers drive the process's own configuration: a pair joins, its
// partner's pause is requested and stays pending (no thread runs here to
// reach it) until a resume clears it.
TEST_F(ManagementHandlersTest, RefreshRequestsThePartnersPauseAndResumeClearsIt) {
  AddEntry(0, "NODEA", "CLI", 0, 0);
  AddEntry(1, "NODEB", "CLI", 0, 0);
  WriteCollaborative("NODEA NODEB\n");
  Answer a;
  ASSERT_TRUE(Ask(TAVRO_TT_REFRESH_COLLABORATIVE, &a));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(gStoreList.entries[0].pauseRequested, 0);
  EXPECT_EQ(gStoreList.entries[1].pauseRequested, 1);
  EXPECT_TRUE(gLoop.collaborative.IsCollaborativeNode("NODEA"));
  ASSERT_TRUE(Ask(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, &a));
  EXPECT_EQ(a.paused, 1);

  ASSERT_TRUE(Ask(TAVRO_TT_RESUME_COLLABORATIVE, &a));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(gStoreList.entries[1].pauseRequested, 0);
  EXPECT_EQ(gStoreList.entries[1].isPaused, 0);
  EXPECT_TRUE(log_.Has("Resuming forward operations for Node: NODEB, Service: CLI")) << log_.All();
  ASSERT_TRUE(Ask(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, &a));
  EXPECT_EQ(a.paused, 0);
}

// A reply that cannot be sent is logged with the send's failure, for each
// of the three replies; the request has been carried out all the same.
// Within one sender's limit a later failure is left out with the request's
// line, as a flood of requests from a stranger is.
TEST_F(ManagementHandlersTest, AFailedReplySendIsLogged) {
  AddEntry(0, "NODEA", "CLI", 1, 0);
  for (uint32_t tt : {TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, TAVRO_TT_RESUME_COLLABORATIVE,
                      TAVRO_TT_REFRESH_COLLABORATIVE}) {
    SCOPED_TRACE(tt);
    log_.Clear();
    ResetSenderLog(&gSenderLog);  // one sender for every request: each one's lines are due
    tavro_test_fail_sends(1, TAVRO_E_NO_RESPONDER);
    std::vector<char> request = ManagementRequest(tt, ServiceAddress{});
    DispatchAtOnce(request.data());
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(log_.Count("facility=12 error=12005"), 1) << log_.All();
  }
  EXPECT_EQ(gStoreList.entries[0].pauseRequested, 0) << "the resume was not carried out";
  log_.Clear();
  tavro_test_fail_sends(1, TAVRO_E_NO_RESPONDER);
  std::vector<char> again = ManagementRequest(TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, ServiceAddress{});
  DispatchAtOnce(again.data());
  EXPECT_EQ(log_.Count("facility=12 error=12005"), 0) << log_.All();
}

}  // namespace
