// The receive log: its trace ids and texts, and the name tables it uses.
#include "core/receive_log.h"
#include "base/vocabulary.h"
#include "core_fixture.h"

namespace {

// The tests call WriteReceiveLog directly with a task, a length, a message and a status, then read
// the captured text back through log_. No main loop pass runs, so what is checked depends on those
// arguments and the diagnostic setting alone. Where one test makes several calls, the log is
// cleared before each, because Only() expects exactly one line.
class ReceiveLogTest : public CoreTest {
 protected:
  // The one line written, or a failure.
  LogLine Only() {
    std::vector<LogLine> lines = log_.Lines();
    EXPECT_EQ(lines.size(), 1u) << log_.All();
    // With no line captured, an empty LogLine is returned, so the caller's comparisons fail
    // instead of indexing an empty vector.
    return lines.empty() ? LogLine{} : lines[0];
  }
};

// Builds a store command from kClient and hands it back as a vector. The library's buffer is
// copied by its own message size and then freed, so callers have nothing to release. A command
// without payload passes null and length 0.
std::vector<char> StoreCommand(uint32_t command, const void *payload, uint32_t len) {
  TavroAddressing a{};
  a.msg_src = kClient;
  a.req_src = kClient;
  a.msg_dest = MakeAddress("NODE1", "MYSVC_ST");
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_STORE_CMD(&a, command, payload, len, &msg, &blk);
  EXPECT_LE(blk.code[0], 0);
  std::vector<char> out(msg, msg + TAVRO_SERVER_MSGSIZE(msg));
  TAVRO_SERVER_FREEMSG(msg);
  return out;
}

TEST_F(ReceiveLogTest, OutcomesAndTheirIds) {
  StatusBlock ok, failed;
  TAVRO_SERVER_INITBLK(&ok);
  TAVRO_SERVER_INITBLK(&failed);
  // The facility and error loaded here come back in the expected text as "facility=12
  // error=12008".
  TAVRO_SERVER_LDBLK(TAVRO_FAC_LIB, TAVRO_E_DISCONNECTED, &failed);
  std::vector<char> get = HeaderOnly(TAVRO_MT_REQ, TAVRO_TT_GET);
  // Length, message and status together choose the outcome. For the store task, length 0 gives
  // 7009 with a good status but 7008 with a failed one, and length 100 with a null message is also
  // 7008. A negative length with a good status counts as nothing received, as the forward row with
  // -1 shows.
  struct Case {
    int32_t task, length;
    char *message;
    const StatusBlock *status;
    int32_t id;
    const char *text;
  } cases[] = {
      {kTaskStore, 0, nullptr, &ok, 7009, "HV.77 Store task checked for messages and received none"},
      {kTaskScanner, 0, nullptr, &ok, 7006, "HV.77 Scanner task checked for messages and received none"},
      {kTaskForward, -1, nullptr, &ok, 7012, "HV.77 Forward task checked for messages and received none"},
      {kTaskStore, 0, nullptr, &failed, 7008,
       "HV.77 Store task error receiving message\nThe following error was detected\nXXXX: "
       "facility=12 error=12008: the connection to the messaging server is down"},
      {kTaskStore, 100, nullptr, &ok, 7008,
       "HV.77 Store task error receiving message\nAn unknown error occurred, message pointer invalid"},
      {kTaskForward, 292, get.data(), &ok, 7013, "HV.77 Forward task received message"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    log_.Clear();
    WriteReceiveLog(c.task, c.length, c.message, c.status);
    LogLine l = Only();
    EXPECT_EQ(l.kind, "DIAG");
    EXPECT_EQ(l.source, "LOGIC");
    EXPECT_EQ(l.id, c.id);
    // rfind with position 0 matches only at the start, so this is a prefix test: a received
    // message's line may go on with details of its header.
    EXPECT_EQ(l.text.rfind(c.text, 0), 0u) << l.text;
  }
  log_.Clear();
  WriteReceiveLog(4, 0, nullptr, &ok);
  EXPECT_TRUE(log_.Lines().empty()) << "unknown task";
}

TEST_F(ReceiveLogTest, NothingIsWrittenWhileInformationalLinesAreOff) {
  tavro_test_set_diag(0);
  // One call carries a message and the other none, so both outcomes are shown to stay silent.
  std::vector<char> get = HeaderOnly(TAVRO_MT_REQ, TAVRO_TT_GET);
  WriteReceiveLog(kTaskStore, 292, get.data(), nullptr);
  WriteReceiveLog(kTaskStore, 0, nullptr, nullptr);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ReceiveLogTest, ReceivedMessageLines) {
  std::vector<char> m = HeaderOnly(TAVRO_MT_REQ, TAVRO_TT_REFRESH_COLLABORATIVE);
  WriteReceiveLog(kTaskStore, 292, m.data(), nullptr);
  char expected[1024];
  // Names are padded and cut to 40 characters, and the whole text is compared, so even the blanks
  // after the last name count. Type 37 reads "Unknown" because it lies past the receive log's last
  // named transaction type.
  std::snprintf(expected, sizeof expected,
                "HV.77 Store task received message"
                "\n  Transaction #     = 1234"
                "\n  Message type      = %-40.40s, ID = 1"
                "\n  Transaction type  = %-40.40s, ID = 37"
                "\n  Source node       = %-40.40s, Service = %-40.40s",
                "REQ", "Unknown", "CLIENTNODE", "CLIENT");
  LogLine l = Only();
  EXPECT_EQ(l.id, 7010);
  EXPECT_EQ(l.text, expected);
}

TEST_F(ReceiveLogTest, StoreCommandLines) {
  ServiceAddress client = MakeAddress("CNODE", "CSVC");
  // As an array, its sizeof includes the terminating zero, which therefore travels in the payload.
  const char file[] = "/data/TAVRO_STORE_N.S";
  struct Case {
    uint32_t command;
    std::vector<char> message;
    const char *tail;  // text after the source line
  } cases[] = {
      {1, StoreCommand(1, nullptr, 0), "\n  Command type      = STORE CONFIGURATION                     , ID = 1"},
      {2, StoreCommand(2, file, sizeof file),
       "\n  Command type      = NEW STORE FILE                          , ID = 2"
       "\n  Store file        = /data/TAVRO_STORE_N.S"},
      {3, StoreCommand(3, &client, sizeof client),
       "\n  Command type      = REMOVE STORE FILE                       , ID = 3"
       "\n  Store file client = CNODE                                   , Service = CSVC                                    "},
      {5, StoreCommand(5, &client, sizeof client), "\n  Command type      = Unknown                                 , ID = 5"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.command);
    log_.Clear();
    WriteReceiveLog(kTaskStore, static_cast<int32_t>(c.message.size()), c.message.data(), nullptr);
    LogLine l = Only();
    std::string tail = c.tail;
    // Guards the subtraction below: with a text shorter than the tail, the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GE(l.text.size(), tail.size());
    // Comparing the end of the text also proves that nothing follows it: command 5 carries an
    // address, yet no client line appears for it.
    EXPECT_EQ(l.text.substr(l.text.size() - tail.size()), tail) << l.text;
    EXPECT_NE(l.text.find("Transaction type  = MSG"), std::string::npos);
  }
}

// The caller passes the last type it names and its own fallback. Type 37 has a name under the
// header dump's limit but falls back under the receive log's, while 31 is still named there. Type
// 6 is within range without a name and gives an empty string, not the fallback.
TEST(Vocabulary, NamesByCallerRange) {
  EXPECT_STREQ(TransactionTypeName(6, kReceiveLogLastTransType, "Unknown"), "");
  EXPECT_STREQ(TransactionTypeName(41, kHeaderDumpLastTransType, "UNKNOWN"), "UNKNOWN");
  EXPECT_STREQ(TransactionTypeName(37, kHeaderDumpLastTransType, "UNKNOWN"),
               "REFRESH_COLLABORATIVE");
  EXPECT_STREQ(TransactionTypeName(37, kReceiveLogLastTransType, "Unknown"), "Unknown");
  EXPECT_STREQ(TransactionTypeName(31, kReceiveLogLastTransType, "Unknown"), "REJECT");
  EXPECT_STREQ(TransactionTypeName(0, kReceiveLogLastTransType, "Unknown"), "Unknown");
  EXPECT_STREQ(MessageTypeName(0, "Unknown"), "Unknown");
  EXPECT_STREQ(MessageTypeName(3, "Unknown"), "NOTIF");
  EXPECT_STREQ(CommandTypeName(4, "Unknown"), "STARTUP INFO");
  EXPECT_STREQ(CommandTypeName(5, "Unknown"), "Unknown");
}

}  // namespace
