// A restart of store_process keeps its three lists: through a real
// nats-server, a client asks a store service for data for two destinations
// (GET requests, a declaration the gateway answers itself, a polled
// declaration); the replies pile up in the destinations' store queues. The
// store process is stopped and started again without any new request: the
// list files load back with the same entries, the store list compacted, and
// the gateway's replies keep going into the same queues.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lists/list_files.h"
#include "lists/list_tables.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "queues/stored_record.h"
#include "tests/support/addresses.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/registration.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kMaxRecord = kMaxStoredMessageSize;

std::string Text(const ServiceAddress &a) { return FieldName(a.node) + "/" + FieldName(a.service); }

int Occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What a restart must keep of each list: every entry's identity, in file order.
struct Lists {
  std::vector<std::tuple<int32_t, int32_t, std::string, std::string>> scan;  // id, freq, to, from
  std::vector<std::tuple<int32_t, std::string, std::string>> unsol;          // id, to, from
  std::vector<std::string> store;                                            // destinations
  int32_t storeCount = -1;
};

Lists LoadLists(const std::string &dlgp) {
  auto scan = std::make_unique<ScanListTable>();
  auto filters = std::make_unique<ChangeFilterTable>();
  auto unsol = std::make_unique<UnsolListTable>();
  auto store = std::make_unique<StoreListTable>();
  ServiceAddress address = MakeAddress("", dlgp);
  StatusBlock blk;
  Lists out;
  loadScanList(scan.get(), filters.get(), scanListFileName(&address), 0, &blk);
  for (int32_t i = 0; !tavro_failed(&blk) && i < scan->count; ++i) {
    const ScanListEntry &e = scan->entries[i];
    out.scan.emplace_back(e.listId, e.frequency, Text(e.replyDest), Text(e.reqSource));
    std::free(e.requestCopy);
    std::free(filters->filters[i].deadbands);
    std::free(filters->filters[i].lastStatuses);
    std::free(filters->filters[i].lastValues);
  }
  loadUnsolList(unsol.get(), unsolListFileName(&address), &blk);
  for (int32_t i = 0; !tavro_failed(&blk) && i < unsol->count; ++i)
    out.unsol.emplace_back(unsol->entries[i].listId, Text(unsol->entries[i].declared),
                           Text(unsol->entries[i].reqSource));
  loadStoreList(store.get(), storeListFileName(&address), &blk);
  if (!tavro_failed(&blk)) out.storeCount = store->count;
  for (int32_t i = 0; !tavro_failed(&blk) && i < store->count; ++i)
    out.store.push_back(Text(store->entries[i].msgDest));
  return out;
}

struct Stored {
  uint32_t storeTime;
  uint32_t transType;
};

// Every record of a store queue, oldest first; taken off the queue, so
// only once nothing else has the queue open and the test is done with it.
std::vector<Stored> TakeQueue(const std::string &storeFile) {
  std::vector<Stored> out;
  void *obj = nullptr;
  if (sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &obj) != 0)
    return out;
  std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(obj));
  std::string name = fs::path(storeFile).filename().string();
  if (reader->Initialize(name, storeFile, kMaxRecord, kMaxRecord, 0, "", "", "", 0) != 0)
    return out;
  std::vector<char> buf(kMaxRecord);
  for (int i = 0; i < 100000; i++) {
    int32_t len = 0;
    uint32_t storeTime = 0, size = 0;
    if (reader->Read(kMaxRecord, buf.data(), &len) != 0 ||
        !decodeStoredRecord(buf.data(), static_cast<uint32_t>(len), &storeTime, &size) ||
        size < TAVRO_HDR_SIZE)
      break;
    out.push_back({storeTime, TAVRO_SERVER_TRANSTYPE(storedMessage(buf.data()))});
    if (reader->Remove() != 0) break;
  }
  return out;
}

// Bytes of the segment files of a queue: they only grow while nothing is
// taken off (nobody listens at the destinations).
uint64_t QueueBytes(const std::string &storeFile) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(storeFile, ec))
    if (e.path().extension() == ".seg") total += e.file_size(ec);
  return total;
}

// The entries (slot -> destination service) of the last "loaded store list"
// or "saved store list" record in log text.
std::map<int, std::string> StoreRecordSlots(const std::string &log, const std::string &what) {
  std::map<int, std::string> slots;
  size_t at = log.rfind("task " + what + " store list");
  if (at == std::string::npos) return slots;
  size_t dashes = log.find("\n---- -----", at);
  if (dashes == std::string::npos) return slots;
  size_t p = log.find('\n', dashes + 1);
  while (p != std::string::npos && p + 1 < log.size()) {
    size_t end = log.find('\n', p + 1);
    std::string line = log.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    if (line.empty() || line[0] != ' ') break;  // the record has ended
    int ordinal = 0, slot = 0;
    char service[64] = {0};
    if (std::sscanf(line.c_str(), "%d %d -> %63s", &ordinal, &slot, service) == 3 ||
        std::sscanf(line.c_str(), "%d %d %63s", &ordinal, &slot, service) == 3)
      slots[slot] = service;
    p = end;
  }
  return slots;
}

class ListRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *url = std::getenv("TAVRO_NATS_URL");
    if (url == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Slash();
    node_ = "E2EL" + std::to_string(getpid());
    dlgp_ = "EL" + std::to_string(getpid() % 100000);
    env_ = {{"TAVRO_NATS_URL", url}, {"TAVRO_NODE", node_}, {"TAVRO_DATA_DIR", dir_},
            {"TAVRO_LOG_DIR", dir_}, {"TAVRO_DIAG", "1"}};
    for (const auto &kv : env_) scopedEnv_.Set(kv.first, kv.second);
  }

  void TearDown() override {
    store_.Kill();
    gateway_.Kill();
  }

  bool Answers(const std::string &service) {
    StatusBlock b;
    TAVRO_SERVER_CONNECT_SERVICE(node_.c_str(), service.c_str(), &b);
    return !tavro_failed(&b);
  }

  bool StartStore() {
    std::string out = dir_ + "store" + std::to_string(++starts_) + ".out";
    return store_.Start(ProgramPath("store_process"), {dlgp_}, env_, out) &&
           WaitFor([&] { return Answers(dlgp_ + "_ST"); });
  }

  // tavro_client with args; true when the store service took the request.
  bool Client(std::vector<std::string> args) {
    args.insert(args.begin() + 1, dlgp_);
    for (const char *more : {"--from", "E2EL_CLI", "--timeout", "10"}) args.push_back(more);
    ChildProcess c;
    std::string out = dir_ + "client" + std::to_string(++clients_) + ".out";
    if (!c.Start(ProgramPath("tavro_client"), args, env_, out)) return false;
    bool ok = c.WaitExit(std::chrono::seconds(30)) == 0;
    if (!ok) ADD_FAILURE() << args[0] << ": " << c.Output();
    return ok;
  }

  // The REMOVE STORE FILE store command, from the store process's forward address.
  bool RemoveStoreFile(const std::string &service) {
    TavroAddressing a;
    std::memset(&a, 0, sizeof a);
    a.msg_src = MakeAddress(node_, dlgp_ + "_FW");
    a.msg_dest = MakeAddress(node_, dlgp_ + "_ST");
    a.req_src = a.msg_src;
    ServiceAddress client = MakeAddress(node_, service);
    char *cmd = nullptr;
    StatusBlock blk;
    TAVRO_BLD_STORE_CMD(&a, TAVRO_CMD_REMOVE_STORE_FILE, &client, sizeof client, &cmd, &blk);
    if (tavro_failed(&blk) || cmd == nullptr) return false;
    TAVRO_SERVER_SEND(100, cmd, &blk);
    TAVRO_SERVER_FREEMSG(cmd);
    return !tavro_failed(&blk);
  }

  std::string StoreFile(const std::string &service) {
    return dir_ + "TAVRO_STORE_" + node_ + "." + service;
  }
  std::string StoreLog() { return ReadFile(dir_ + dlgp_ + "_ST.log"); }
  // True once the store log, from byte `from` on, tells of two replies to
  // each declaration: the UNS replies of the one the gateway answers, and
  // the GET replies of the polled one stored as UNS. A reply is stored in
  // the pass that locates it, so the first of each has been stored then.
  bool DeclarationRepliesStored(size_t from) {
    std::string log = StoreLog();
    log.erase(0, std::min(from, log.size()));
    return Occurrences(log, "Store task located UNSOL reply") >= 2 &&
           Occurrences(log, "GET Message will be converted to UNSOL") >= 2;
  }

  // Ended in reverse: the registration, the folder (kept after a failure
  // with TAVRO_KEEP_TEST_DIR set), the environment.
  ScopedEnv scopedEnv_;
  TempDir tmp_{"e2e_lists"};
  std::string dir_, node_, dlgp_;
  std::map<std::string, std::string> env_;
  ChildProcess gateway_, store_;
  Registration registration_;
  int starts_ = 0, clients_ = 0;
};

TEST_F(ListRestartTest, ListsQueuesAndRepliesSurviveARestart) {
  ASSERT_TRUE(gateway_.Start(ProgramPath("dlgp_sim"), {dlgp_}, env_, dir_ + "dlgp_sim.out"));
  ASSERT_TRUE(WaitFor([&] { return Answers(dlgp_); })) << gateway_.Output();
  ASSERT_TRUE(StartStore()) << store_.Output();
  ASSERT_TRUE(registration_.Register(0, "E2EL_TEST"));

  // A first destination takes store list slot 0 and goes again: its poll is
  // cancelled and its store file removed, so slot 0 is free and the two
  // destinations that stay are in slots 1 and 2.
  ASSERT_TRUE(Client({"get", "--list-id", "9", "--frequency", "5", "--tag", "CNT.OLD",
                      "--reply-service", "RX_OLD"}));
  ASSERT_TRUE(WaitFor([&] { return QueueBytes(StoreFile("RX_OLD")) > 0; })) << StoreLog();
  ASSERT_TRUE(Client({"cancel", "--list-id", "9", "--tag", "CNT.OLD"}));
  ASSERT_TRUE(Client({"get", "--list-id", "1", "--frequency", "5", "--tag", "CNT.A",
                      "--reply-service", "RX_A"}));
  ASSERT_TRUE(Client({"get", "--list-id", "2", "--frequency", "5", "--tag", "CNT.B",
                      "--reply-service", "RX_B"}));
  ASSERT_TRUE(Client({"declare", "--list-id", "3", "--frequency", "0", "--tag", "RAMP.A",
                      "--reply-service", "RX_A"}));
  ASSERT_TRUE(Client({"declare", "--list-id", "4", "--frequency", "-5", "--tag", "CNT.P",
                      "--reply-service", "RX_B"}));
  ASSERT_TRUE(WaitFor([&] {
    return QueueBytes(StoreFile("RX_A")) > 0 && QueueBytes(StoreFile("RX_B")) > 0;
  })) << StoreLog();
  ASSERT_TRUE(RemoveStoreFile("RX_OLD"));
  ASSERT_TRUE(WaitFor([&] { return LoadLists(dlgp_).store.size() == 2; })) << StoreLog();
  std::map<int, std::string> saved = StoreRecordSlots(StoreLog(), "saved");
  EXPECT_EQ(saved, (std::map<int, std::string>{{1, "RX_A"}, {2, "RX_B"}})) << StoreLog();

  Lists before = LoadLists(dlgp_);
  using Scan = std::tuple<int32_t, int32_t, std::string, std::string>;
  std::string from = node_ + "/E2EL_CLI";
  std::set<Scan> scanWanted = {{1, 5, node_ + "/RX_A", from},
                               {2, 5, node_ + "/RX_B", from},
                               {4, -5, node_ + "/RX_B", from}};
  EXPECT_EQ(std::set<Scan>(before.scan.begin(), before.scan.end()), scanWanted);
  ASSERT_EQ(before.unsol.size(), 1u);
  EXPECT_EQ(before.unsol[0], std::make_tuple(3, node_ + "/RX_A", from));
  EXPECT_EQ(before.store, (std::vector<std::string>{node_ + "/RX_A", node_ + "/RX_B"}));
  EXPECT_EQ(before.storeCount, 2);

  // Let the declarations' own replies come too, then stop the store process.
  ASSERT_TRUE(WaitFor([&] { return DeclarationRepliesStored(0); })) << StoreLog();
  store_.Signal(SIGTERM);
  ASSERT_EQ(store_.WaitExit(), 0);
  uint64_t bytesA = QueueBytes(StoreFile("RX_A")), bytesB = QueueBytes(StoreFile("RX_B"));
  // Records of the second run are those stored from the next second on.
  uint32_t stopped = static_cast<uint32_t>(time(nullptr));
  WaitFor([&] { return static_cast<uint32_t>(time(nullptr)) > stopped; }, std::chrono::seconds(3));
  uint32_t restarted = static_cast<uint32_t>(time(nullptr));
  size_t logBefore = StoreLog().size();

  ASSERT_TRUE(StartStore()) << store_.Output();
  EXPECT_TRUE(WaitFor([&] {
    return QueueBytes(StoreFile("RX_A")) > bytesA && QueueBytes(StoreFile("RX_B")) > bytesB;
  }, std::chrono::seconds(30)))
      << "no replies stored after the restart\n" << StoreLog().substr(logBefore);
  std::string log = StoreLog().substr(logBefore);
  for (const char *loaded : {"task loaded scan list from file", "task loaded unsol list from file",
                             "task loaded store list from file"})
    EXPECT_NE(log.find(loaded), std::string::npos) << loaded << "\n" << log;
  EXPECT_EQ(StoreRecordSlots(log, "loaded"),
            (std::map<int, std::string>{{0, "RX_A"}, {1, "RX_B"}})) << log;
  // The UNS replies of both declarations, too, go on after the restart.
  ASSERT_TRUE(WaitFor([&] { return DeclarationRepliesStored(logBefore); }))
      << StoreLog().substr(logBefore);
  store_.Signal(SIGTERM);
  ASSERT_EQ(store_.WaitExit(), 0);
  gateway_.Signal(SIGTERM);
  EXPECT_EQ(gateway_.WaitExit(), 0);

  Lists after = LoadLists(dlgp_);
  EXPECT_EQ(after.scan, before.scan);
  EXPECT_EQ(after.unsol, before.unsol);
  EXPECT_EQ(after.store, before.store);
  EXPECT_FALSE(fs::exists(StoreFile("RX_OLD")) && QueueBytes(StoreFile("RX_OLD")) > 0);

  for (const std::string service : {"RX_A", "RX_B"}) {
    std::vector<Stored> records = TakeQueue(StoreFile(service));
    std::map<uint32_t, int> firstRun, secondRun;  // by transaction type
    uint32_t previous = 0;
    for (const Stored &r : records) {
      (r.storeTime >= restarted ? secondRun : firstRun)[r.transType]++;
      EXPECT_GE(r.storeTime, previous) << service << ": store times out of order";
      previous = r.storeTime;
    }
    SCOPED_TRACE(service);
    EXPECT_GT(firstRun[TAVRO_TT_GET], 0);
    EXPECT_GT(secondRun[TAVRO_TT_GET], 0);
    EXPECT_GT(secondRun[TAVRO_TT_UNS], 0) << "declaration replies not stored after the restart";
  }
}

}  // namespace
