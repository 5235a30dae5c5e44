// Every row of the dispatch table reaches its handler, shown by the line
// that handler writes.
#include "core/dispatch.h"

#include <cstring>

#include "base/log_throttle.h"
#include "base/process_counters.h"
#include "core_fixture.h"
#include "store/store_codes.h"

namespace {

class DispatchTest : public CoreTest {};

TEST_F(DispatchTest, EveryRowReachesItsHandler) {
  const std::string getRejected =
      "error=" + std::to_string(kErrGetReplyRejected) + ": GET reply could not be parsed";
  const std::string unsRejected =
      "error=" + std::to_string(kErrUnsReplyRejected) + ": unsolicited reply could not be parsed";
  struct Row {
    uint32_t msgType, transType;
    const char *line;  // null: the row writes nothing
  } rows[] = {
      {1, 1, "Rejected GET request"},
      {1, 2, nullptr},
      {1, 3, "Unexpected PUT request from node:CLIENTNODE service:CLIENT"},
      {1, 4, "Rejected DECL request"},
      {1, 5, "Rejected CANC request"},
      {1, 37, "Tavro Collaborative - Received Refresh Collaborative message: 37"},
      {1, 39, "Tavro Collaborative - Received Resume Collaborative message: 39"},
      {1, 40, "Tavro Collaborative - Received Get Collaborative queue status message: 40"},
      {2, 1, getRejected.c_str()},
      {2, 11, unsRejected.c_str()},
      {2, 2, nullptr},
      {2, 3, "Unexpected PUT reply from node:CLIENTNODE service:CLIENT"},
      {2, 4, "Unexpected DECLARE reply from node:CLIENTNODE service:CLIENT"},
      {2, 5, "Unexpected CANCEL reply from node:CLIENTNODE service:CLIENT"},
      {3, 7, "Received Shutdown message from CLIENT on node CLIENTNODE"},
      {3, 13, "Ignoring received disconnect message from CLIENT on node CLIENTNODE"},
      {3, 15, "facility=12 error=12010"},
      {3, 16, "Ignoring received STOPGET message from CLIENT on node CLIENTNODE"},
      {1, 6, "Unknown transaction type: 6"},
      {2, 41, "Unknown transaction type: 41"},
      {3, 1, "Unknown transaction type: 1"},
      {4, 1, "Unknown message type: 4"},
      {0, 1, "Unknown message type: 0"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.msgType) + "/" + std::to_string(r.transType));
    log_.Clear();
    ResetSenderLog(&gSenderLog);  // one sender for every row: each row's line is due
    gLoop.shutdownRequested = 0;
    std::vector<char> m = HeaderOnly(r.msgType, r.transType);
    DispatchAtOnce(m.data());
    std::vector<LogLine> lines = log_.Lines();
    if (r.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << log_.All();
      continue;
    }
    EXPECT_EQ(log_.Count(r.line), 1) << log_.All();
    EXPECT_EQ(gLoop.shutdownRequested, r.msgType == 3 && r.transType == 7 ? 1 : 0);
  }
}

// What the process counters make of each row: its kind, and whether the
// message was taken or rejected (an unparsable request or reply, an
// unexpected or unknown type).
TEST_F(DispatchTest, EveryMessageIsCountedByKindAndRejectionsAreCounted) {
  struct Row {
    uint32_t msgType, transType;
    ReceivedKind kind;
    bool rejected;
  } rows[] = {
      {1, 1, ReceivedKind::kGetRequest, true},  // a header alone does not parse
      {1, 2, ReceivedKind::kOther, false},
      {1, 3, ReceivedKind::kOther, true},
      {1, 4, ReceivedKind::kDeclareRequest, true},
      {1, 5, ReceivedKind::kCancelRequest, true},
      {1, 37, ReceivedKind::kManagementRequest, false},
      {1, 40, ReceivedKind::kManagementRequest, false},
      {2, 1, ReceivedKind::kGetReply, true},
      {2, 11, ReceivedKind::kUnsReply, true},
      {2, 4, ReceivedKind::kOther, true},
      {3, 13, ReceivedKind::kNotification, false},
      {3, 1, ReceivedKind::kNotification, true},
      {4, 1, ReceivedKind::kOther, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.msgType) + "/" + std::to_string(r.transType));
    ResetProcessCounters();
    std::vector<char> m = HeaderOnly(r.msgType, r.transType);
    DispatchAtOnce(m.data());
    for (int32_t k = 0; k < static_cast<int32_t>(ReceivedKind::kCount); ++k)
      EXPECT_EQ(gProcessCounters.received[k].load(), k == static_cast<int32_t>(r.kind) ? 1u : 0u)
          << ReceivedKindName(static_cast<ReceivedKind>(k));
    EXPECT_EQ(gProcessCounters.rejected.load(), r.rejected ? 1u : 0u);
  }
}

// A source name holding a line break and other control bytes reaches the
// log as one line, the bytes escaped: no name can forge a line of its own.
TEST_F(DispatchTest, SourceNamesAreLoggedEscaped) {
  const ServiceAddress hostile = MakeAddress("EVIL\nMSG [X] forged\x1b[2J", "S\r\x7f\\");
  const std::string node = "EVIL\\x0AMSG [X] forged\\x1B[2J", service = "S\\x0D\\x7F\\x5C";
  struct Row {
    uint32_t msgType, transType;
    std::string line;
  } rows[] = {
      {1, 3, "Unexpected PUT request from node:" + node + " service:" + service},
      {2, 4, "Unexpected DECLARE reply from node:" + node + " service:" + service},
      {3, 13, "Ignoring received disconnect message from " + service + " on node " + node},
      {3, 16, "Ignoring received STOPGET message from " + service + " on node " + node},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    log_.Clear();
    ResetSenderLog(&gSenderLog);  // one sender for every row: each row's line is due
    std::vector<char> m = HeaderOnly(r.msgType, r.transType);
    std::memcpy(m.data() + TAVRO_OFF_REQSRC, &hostile, sizeof hostile);
    std::memcpy(m.data() + TAVRO_OFF_MSGSRC, &hostile, sizeof hostile);
    DispatchAtOnce(m.data());
    EXPECT_EQ(log_.Count(r.line), 1) << log_.All();
    for (const LogLine &line : log_.Lines()) {
      std::string text = line.text;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << log_.All();
    }
  }
}

// A reply to store is a contact with the DLGP service.
TEST_F(DispatchTest, ReplyToStoreUpdatesTheLastDlgpContact) {
  for (uint32_t tt : {TAVRO_TT_GET, TAVRO_TT_UNS}) {
    gLoop.lastDlgpContact = TavroTime{0, 0};
    gLoop.now = TavroTime{250, 1000 + tt};
    std::vector<char> m = HeaderOnly(TAVRO_MT_REPLY, tt);
    DispatchAtOnce(m.data());
    EXPECT_EQ(gLoop.lastDlgpContact.seconds, 1000 + tt);
    EXPECT_EQ(gLoop.lastDlgpContact.fraction, 250u);
  }
}

}  // namespace
