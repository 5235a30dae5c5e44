// Through a real messaging server: a client sends GET, DECL and CANC
// requests to the store service; a stand-in DLGP service (this test,
// registered under the DLGP service name on the same node) receives them
// passed on, with the store service as reply destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/tavro_build.h"
#include "tests/support/addresses.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/registration.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Checks how the store process readdresses client requests and passes them on, with this test
// acting as the gateway behind it. The fixture registers MYSVC, starts store_process and waits
// until it answers. For each round Request fills in a request, and SendAndCollect sends the built
// message from a second thread while the test thread receives what the store passes on and copies
// it into Received. The rounds run in order against one store process: the cancel and the list
// file checks rest on the declarations sent before them.
struct Received {
  uint32_t msgType, transType, tplSize;
  std::vector<char> bytes;
};

class PassingOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TAVRO_NATS_URL") == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    node_ = "E2EPASS" + std::to_string(getpid());
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Path();
    fs::create_directories(dir_ + "/data");
    scopedEnv_.Set("TAVRO_NODE", node_);
    ASSERT_TRUE(registration_.Register(4, "MYSVC")) << "stand-in DLGP service not registered";
    dlgp_ = registration_.Self();
    std::map<std::string, std::string> env = {{"TAVRO_DATA_DIR", dir_ + "/data/"},
                                              {"TAVRO_LOG_DIR", dir_ + "/logs"},
                                              {"TAVRO_DIAG", "1"},
                                              {"TAVRO_NODE", node_}};
    ASSERT_TRUE(store_.Start(ProgramPath("store_process"), {"MYSVC"}, env,
                             dir_ + "/console.txt"));
    store_address_ = MakeAddress(node_, "MYSVC_ST");
    client_ = MakeAddress("CLIENTNODE", "CLIENT");
    // The store service is up once it answers a ping.
    ASSERT_TRUE(WaitFor([&] {
      StatusBlock b;
      TAVRO_SERVER_CONNECT_SERVICE(node_.c_str(), "MYSVC_ST", &b);
      return !tavro_failed(&b);
    }));
  }

  void TearDown() override { store_.Kill(); }

  // The returned request points at names_, tpl_, pairs_ and deadbands_, fixture members that
  // outlive it, so it can still be handed to a build call after this returns. Pairs are given only
  // when first is not 0.
  TavroRequest Request(int32_t listId, int32_t frequency, uint32_t first) {
    TavroRequest r{};
    r.addr.msg_src = client_;
    r.addr.msg_dest = store_address_;
    r.addr.req_src = client_;
    r.addr.rep_dest = client_;
    r.first = first;
    r.second = 1;
    r.list_id = listId;
    std::strcpy(r.device, "DEV1");
    r.frequency = frequency;
    r.declared = MakeAddress("CLIENTNODE", "CLIENTDATA");
    r.tags.count = 2;
    r.tags.names = names_;
    r.tags.name_width = 5;
    r.tags.data_tpl = tpl_;
    r.tags.pairs = first ? pairs_ : nullptr;
    r.tags.deadbands = deadbands_;
    return r;
  }

  // Sends msg to the store from a client thread while this thread serves
  // as the DLGP service; returns the requests that reached it.
  std::vector<Received> SendAndCollect(char *msg, size_t expected) {
    // The value -2 marks a send still in progress; the loop below reads it to tell when the client
    // thread is done.
    std::atomic<int32_t> sendCode{-2};
    std::thread client([&] {
      StatusBlock b;
      TAVRO_SERVER_SEND(50, msg, &b);
      sendCode = b.code[0];
    });
    std::vector<Received> got;
    // Goes on until enough requests came and the send has returned, so a surplus request arriving
    // meanwhile is kept and fails the caller's size check. The 200 turns bound the loop when
    // nothing comes.
    for (int i = 0; i < 200 && (got.size() < expected || sendCode == -2); ++i) {
      char *m = nullptr;
      StatusBlock b;
      int32_t n = TAVRO_SERVER_RECEIVE(50, &m, &b);
      if (n <= 0 || m == nullptr || TAVRO_SERVER_MSGTYPE(m) != TAVRO_MT_REQ) continue;
      uint32_t tpl;
      std::memcpy(&tpl, m + TAVRO_OFF_TPLSIZE, 4);
      got.push_back({TAVRO_SERVER_MSGTYPE(m), TAVRO_SERVER_TRANSTYPE(m), tpl,
                     std::vector<char>(m, m + n)});
    }
    // The join comes before the free because the thread uses msg until its send returns.
    client.join();
    EXPECT_LE(sendCode.load(), 0) << "the client's send failed\n" << store_.Output();
    TAVRO_SERVER_FREEMSG(msg);
    return got;
  }

  // The store must have put itself in as reply destination, in place of the client that Request
  // names there, while the request source stays the client.
  void ExpectAddressedToStore(const Received &r) {
    char *m = const_cast<char *>(r.bytes.data());
    EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REPDEST(m), store_address_));
    EXPECT_TRUE(SameAddress(*TAVRO_SERVER_MSGDEST(m), dlgp_));
    EXPECT_TRUE(SameAddress(*TAVRO_SERVER_REQSRC(m), client_));
  }

  // Ended in reverse: the store process, the registration, the folder,
  // the environment.
  ScopedEnv scopedEnv_;
  TempDir tmp_{"passing_on_test"};
  Registration registration_;
  std::string node_, dir_;
  ServiceAddress dlgp_{}, store_address_{}, client_{};
  ChildProcess store_;
  const char names_[11] = "TAG1\0TAG2";
  TavroTplItem tpl_[2] = {{TAVRO_DT_STRUCT, 0, 1, 2}, {TAVRO_DT_INT32, 0, 4, 1}};
  uint32_t pairs_[4] = {1, 2, 3, 4};
  TavroDeadband deadbands_[2] = {{1, 0.5f}, {2, 10.0f}};
};

TEST_F(PassingOnTest, RequestsReachTheGatewayAddressedToTheStore) {
  StatusBlock blk;
  char *msg = nullptr;

  TavroRequest get = Request(7, 10, 0);
  TAVRO_BLD_GETREQ(&get, &msg, &blk);
  ASSERT_LE(blk.code[0], 0);
  std::vector<Received> got = SendAndCollect(msg, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].transType, static_cast<uint32_t>(TAVRO_TT_GET));
  ExpectAddressedToStore(got[0]);

  TavroRequest decl = Request(8, 0, 0);
  TAVRO_BLD_DECLREQ(&decl, &msg, &blk);
  ASSERT_LE(blk.code[0], 0);
  got = SendAndCollect(msg, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].transType, static_cast<uint32_t>(TAVRO_TT_DECL));
  ExpectAddressedToStore(got[0]);
  ServiceAddress declared;
  TAVRO_SERVER_PARSE_DECLREQ(got[0].bytes.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, &declared, nullptr, nullptr, &blk);
  ASSERT_LE(blk.code[0], 0);
  // Request declared CLIENTDATA on CLIENTNODE, so a match means the store replaced that address
  // with its own.
  EXPECT_TRUE(SameAddress(declared, store_address_));

  // Polled declarations arrive as the GET request built for them.
  for (uint32_t first : {0u, 1u}) {
    SCOPED_TRACE(first);
    // The two turns use lists 9 and 10. The frequency of -20 makes the declaration a polled one,
    // and the GET passed on carries 20, the same value without its sign.
    TavroRequest polled = Request(static_cast<int32_t>(9 + first), -20, first);
    TAVRO_BLD_DECLREQ(&polled, &msg, &blk);
    ASSERT_LE(blk.code[0], 0);
    got = SendAndCollect(msg, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].transType, static_cast<uint32_t>(TAVRO_TT_GET));
    EXPECT_EQ(got[0].tplSize, first ? 17u : 14u);
    ExpectAddressedToStore(got[0]);
    int32_t freq = 0;
    TAVRO_SERVER_PARSE_GETREQ(got[0].bytes.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &freq, nullptr, nullptr, nullptr, &blk);
    EXPECT_LE(blk.code[0], 0);
    EXPECT_EQ(freq, 20);
  }

  // List 9 is the polled declaration sent above with first 0, so the cancel names a list the store
  // was given.
  TavroRequest canc = Request(9, 0, 0);
  TAVRO_BLD_CANCREQ(&canc, &msg, &blk);
  ASSERT_LE(blk.code[0], 0);
  got = SendAndCollect(msg, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].transType, static_cast<uint32_t>(TAVRO_TT_CANC));
  ExpectAddressedToStore(got[0]);

  // The scan list was saved as it changed.
  EXPECT_TRUE(fs::exists(dir_ + "/data/TAVRO_SCAN_LIST.MYSVC"));
  EXPECT_TRUE(fs::exists(dir_ + "/data/TAVRO_UNSOL_LIST.MYSVC"));

  // SHUT ends the process with status 0.
  TavroAddressing a{};
  a.msg_src = client_;
  a.req_src = client_;
  a.msg_dest = store_address_;
  TAVRO_BLD_NOTIF(TAVRO_TT_SHUT, &a, nullptr, 0, &msg, &blk);
  ASSERT_LE(blk.code[0], 0);
  TAVRO_SERVER_SEND(50, msg, &blk);
  TAVRO_SERVER_FREEMSG(msg);
  // Waiting for the exit first means the log is read once the process has finished writing it.
  EXPECT_EQ(store_.WaitExit(), 0) << store_.Output();
  std::string log = ReadFile(dir_ + "/logs/MYSVC_ST.log");
  EXPECT_NE(log.find("Received Shutdown message from CLIENT on node CLIENTNODE"),
            std::string::npos)
      << log;
}

}  // namespace
