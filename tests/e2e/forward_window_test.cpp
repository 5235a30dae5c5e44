// The ForwardThread's window through a real messaging server: a backlog
// of stored replies (built straight into the destination's store queue)
// waits while the client is away; the client comes back and gets every
// reply once, in order, through the window of 256. A client killed in the
// middle of the window gets, once back, duplicates of what it had not
// acknowledged only: none lost, none out of order. The SnF episode lines
// are those of one-at-a-time forwarding, and the catch-up of a backlog and
// of live replies queued during the outage carries the source addresses
// the forwarding rules give.
//
// FORWARD_WINDOW_E2E_RECORDS sets the backlog (default 20000); the long
// form runs 100000 and prints the drain's figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "lists/list_files.h"
#include "lists/list_tables.h"
#include "lists/store_file_name.h"
#include "lists/store_list.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro_build.h"
#include "queues/stored_record.h"
#include "tests/e2e/client_fixture.h"
#include "tests/support/addresses.h"

namespace {

uint32_t BacklogSize() {
  const char *n = std::getenv("FORWARD_WINDOW_E2E_RECORDS");
  long v = n != nullptr ? std::strtol(n, nullptr, 10) : 0;
  return v > 0 ? static_cast<uint32_t>(v) : 20000;
}

// A GET reply of list 7 for dest, about 300 bytes: CNT.SEQ = seq (the
// listener's gap check) and a text that pads it.
std::vector<char> BuildReply(const ServiceAddress &from, const ServiceAddress &dest, int32_t seq,
                             uint32_t transNum) {
  TavroTplItem tpl[3] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                         {TAVRO_DT_STRING, 0, 32, 1}};
  char names[2 * 8] = "CNT.SEQ";
  std::memcpy(names + 8, "PAD.TXT", 8);
  char data[36] = {};
  std::memcpy(data, &seq, 4);
  std::snprintf(data + 4, 32, "backlog record %d", seq);
  uint32_t pairs[4] = {}, statuses[6] = {1, 0, 0, 1, 0, 0};
  TavroReply r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = from;
  r.addr.msg_dest = from;
  r.addr.req_src = dest;
  r.list_id = 7;
  r.tags.count = 2;
  r.tags.names = names;
  r.tags.name_width = 8;
  r.tags.data_tpl = tpl;
  r.tags.pairs = pairs;
  r.data = data;
  r.statuses = statuses;
  r.pairs2 = pairs;
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_REPLY(TAVRO_TT_GET, &r, &msg, &blk);
  std::vector<char> record;
  if (msg == nullptr) return record;
  tavro::wr32(msg + TAVRO_OFF_TRANSNUM, transNum);
  uint32_t size = TAVRO_SERVER_MSGSIZE(msg);
  record.resize(storedRecordLength(size));
  encodeStoredRecord(static_cast<uint32_t>(std::time(nullptr)), msg, size, record.data());
  TAVRO_SERVER_FREEMSG(msg);
  return record;
}

uintmax_t FileSize(const std::string &path) {
  std::error_code ec;
  uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// CPU ticks (user + system) of a process, from /proc.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atoll(f.c_str());
    if (i == 15) stime = std::atoll(f.c_str());
  }
  return utime + stime;
}

class ForwardWindowE2E : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (dir_.empty()) return;
    env_["TAVRO_FORWARD_WINDOW"] = "256";
    env_["TAVRO_QUEUE_MIN_FREE_MB"] = "0";
    // The name StartGateway gives the gateway, so that the store list
    // written before it starts is the gateway's.
    dlgp_ = "EF" + std::to_string(getpid() % 100000);
  }

  // The store list of the gateway with one destination, and its store
  // queue holding n replies; their transaction numbers in order.
  std::vector<uint32_t> QueueBacklog(const std::string &client, uint32_t n) {
    std::vector<uint32_t> trans;
    ServiceAddress dest = MakeAddress(node_.c_str(), client.c_str());
    ServiceAddress gateway = MakeAddress(node_.c_str(), dlgp_.c_str());
    auto list = std::make_unique<StoreListTable>();
    clearStoreList(list.get());
    StoreListEntry &e = list->entries[0];
    const char *file = MakeStoreFileName(&dest);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return trans;
    std::snprintf(e.FileName, sizeof e.FileName, "%s", file);
    e.FileHandle = -1;
    e.msgDest = dest;
    e.isComOk = e.isAcked = e.existsInList = e.existsInDisk = 1;
    e.maxPeriod = 72;
    list->count = 1;
    storeFile_ = e.FileName;

    void *obj = nullptr;
    EXPECT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &obj), 0);
    std::unique_ptr<sfq::ISFQueueWriter> writer(static_cast<sfq::ISFQueueWriter *>(obj));
    std::string name = std::filesystem::path(storeFile_).filename().string();
    EXPECT_EQ(writer->Initialize(name, storeFile_, kMaxStoredMessageSize, kMaxStoredMessageSize, 0,
                                 "", "", "", 0),
              0);
    // Stored long before the gateway's live replies: transaction numbers
    // follow a millisecond clock, so these lie below every live one (a
    // process that makes numbers faster than its clock runs ahead of it).
    uint32_t base = TAVRO_SERVER_GENERATE_TRANSNUM() - 10000000u;
    for (uint32_t i = 1; i <= n; i++) {
      std::vector<char> record = BuildReply(gateway, dest, static_cast<int32_t>(i), base + i);
      EXPECT_FALSE(record.empty());
      if (record.empty() || writer->Append(record.data(), static_cast<int32_t>(record.size())) != 0)
        return trans;
      trans.push_back(TAVRO_SERVER_TRANSNUM(storedMessage(record.data())));
    }
    writer.reset();
    ServiceAddress listOwner = MakeAddress("", dlgp_.c_str());
    StatusBlock blk;
    saveStoreList(list.get(), storeListFileName(&listOwner), &blk);
    EXPECT_FALSE(tavro_failed(&blk));
    return trans;
  }

  // Waits until the record file holds n lines.
  bool Recorded(const std::string &record, size_t n, int seconds) {
    return WaitFor([&] { return ReadRecord(record).size() >= n; }, std::chrono::seconds(seconds),
                   std::chrono::milliseconds(50));
  }

  std::string storeFile_;
};

TEST_F(ForwardWindowE2E, ClientAwayThenBackGetsEveryReplyOnceInOrder) {
  const uint32_t n = BacklogSize();
  const std::string client = "WINCLI";
  std::vector<uint32_t> trans = QueueBacklog(client, n);
  ASSERT_EQ(trans.size(), n);
  ASSERT_TRUE(StartStore());
  // Nobody listens: the first record fails and is retried once a second.
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("message transaction # to retry [" + std::to_string(trans[0]) + "]") !=
           std::string::npos;
  }))
      << StoreLog();

  std::string record = dir_ + "received.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "listen.out"));
  // The drain is timed from the first reply the client got (the resend of
  // the first record waits for the next retry).
  ASSERT_TRUE(WaitFor([&] { return FileSize(record) > 0; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(1)));
  long long ticksBefore = CpuTicks(store_.Pid());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Recorded(record, n, 300)) << ReadRecord(record).size() << " of " << n << "\n"
                                        << StoreLog();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long ticks = CpuTicks(store_.Pid()) - ticksBefore;
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.WaitExit(), 0);

  std::vector<RecordLine> lines = ReadRecord(record);
  ASSERT_EQ(lines.size(), n);
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_EQ(lines[i].trans, trans[i]) << "line " << i;
    ASSERT_EQ(lines[i].Tag("CNT.SEQ"), std::to_string(i + 1)) << "line " << i;
    ASSERT_EQ(lines[i].src, node_ + "/" + StoreService()) << "line " << i;
  }
  std::string summary = listener.Output();
  EXPECT_EQ(SummaryValue(summary, "duplicates"), 0) << summary;
  EXPECT_EQ(SummaryValue(summary, "out_of_order"), 0) << summary;
  EXPECT_EQ(SummaryValue(summary, "gaps"), 0) << summary;
  // The episode as one-at-a-time forwarding tells it: nothing was queued
  // during the outage, so the reference is 0 and the episode ends at the
  // second record.
  ASSERT_TRUE(WaitFor([&] { return StoreLog().find("SnF episode ends") != std::string::npos; }));
  std::string log = StoreLog();
  EXPECT_NE(log.find("TAVRO_SERVER_SEND 1rst time success, message transaction #s: just forwarded [" +
                     std::to_string(trans[0]) + "], last queued [0]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SnF episode ends, message transaction #s: last forwarded [" +
                     std::to_string(trans[1]) + "] >= reference [0]"),
            std::string::npos)
      << log;
  long hz = sysconf(_SC_CLK_TCK);
  double cpuUs = static_cast<double>(ticks) * 1e6 / static_cast<double>(hz) / n;
  std::printf("window drain: %u records of 300 B in %.2f s (%.0f/s), store CPU %.1f us/record\n",
              n, seconds, n / seconds, cpuUs);
  RecordProperty("drain_records_per_second", static_cast<int>(n / seconds));
  RecordProperty("store_cpu_ns_per_record", static_cast<int>(cpuUs * 1000));
}

TEST_F(ForwardWindowE2E, ClientKilledMidWindowLosesNothingAndGetsOnlyTheWindowTwice) {
  const uint32_t n = BacklogSize();
  const std::string client = "WINKILL";
  std::vector<uint32_t> trans = QueueBacklog(client, n);
  ASSERT_EQ(trans.size(), n);
  std::string record = dir_ + "received.txt";
  ChildProcess first;
  ASSERT_TRUE(StartListener(&first, client, {"--record", record}, dir_ + "first.out"));
  ASSERT_TRUE(StartStore());
  ASSERT_TRUE(Recorded(record, n / 4, 120)) << StoreLog();
  first.Signal(SIGKILL);
  first.WaitExit();
  size_t before = ReadRecord(record).size();
  ASSERT_LT(before, n) << "the backlog was through before the client was killed";
  // The unacknowledged window times out; the first record not
  // acknowledged is retried once a second while the client is away.
  ASSERT_TRUE(WaitFor([&] { return StoreLog().find("message transaction # to retry [") != std::string::npos; },
                      std::chrono::seconds(30)))
      << StoreLog();

  ChildProcess second;
  ASSERT_TRUE(StartListener(&second, client, {"--record", record}, dir_ + "second.out"));
  std::vector<RecordLine> lines;
  ASSERT_TRUE(WaitFor(
      [&] {
        lines = ReadRecord(record);
        return !lines.empty() && lines.back().Tag("CNT.SEQ") == std::to_string(n);
      },
      std::chrono::seconds(300), std::chrono::milliseconds(50)))
      << lines.size() << " lines\n" << StoreLog();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.WaitExit(), 0);
  lines = ReadRecord(record);

  // Every reply at least once; the second client starts again somewhere
  // at or before where the first one stopped, and from there each reply
  // comes once, in order.
  std::vector<int> seen(n + 1, 0);
  for (const RecordLine &l : lines) seen[std::strtoul(l.Tag("CNT.SEQ").c_str(), nullptr, 10)]++;
  for (uint32_t i = 1; i <= n; i++) ASSERT_GE(seen[i], 1) << "reply " << i << " lost";
  for (size_t i = 1; i < before; i++) ASSERT_GT(lines[i].trans, lines[i - 1].trans) << i;
  for (size_t i = before + 1; i < lines.size(); i++)
    ASSERT_GT(lines[i].trans, lines[i - 1].trans) << "line " << i << " out of order";
  size_t twice = lines.size() - n;
  EXPECT_LE(twice, 256u) << "only the unacknowledged window comes again";
  uint32_t restart = static_cast<uint32_t>(std::strtoul(lines[before].Tag("CNT.SEQ").c_str(), nullptr, 10));
  EXPECT_EQ(restart + twice, before + 1) << "the duplicates are the records right before the kill";
  std::string log = StoreLog();
  size_t at = log.find("message transaction # to retry [");
  ASSERT_NE(at, std::string::npos);
  uint32_t retried = static_cast<uint32_t>(std::strtoul(log.c_str() + at + 32, nullptr, 10));
  EXPECT_EQ(retried, trans[restart - 1]) << "the first record not acknowledged is the one retried";
  EXPECT_NE(log.find("1rst time success, message transaction #s: just forwarded [" +
                     std::to_string(retried) + "]"),
            std::string::npos)
      << log;
  std::printf("client killed after %zu of %u replies: %zu came twice\n", before, n, twice);
}

// The source addresses through the window: the backlog, then live replies
// of the gateway queued while the client is away. The first record back
// (the one retried) carries the store address, the catch-up below the
// reference (the last reply queued before that first resend) the forward
// address, the reference and all after it the store address again.
TEST_F(ForwardWindowE2E, TheCatchUpThroughTheWindowCarriesTheForwardAddress) {
  const uint32_t n = std::min<uint32_t>(BacklogSize(), 5000);
  const std::string client = "WINSRC";
  std::vector<uint32_t> trans = QueueBacklog(client, n);
  ASSERT_EQ(trans.size(), n);
  ASSERT_TRUE(StartGateway()) << store_.Output();
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("message transaction # to retry [" + std::to_string(trans[0]) + "]") !=
           std::string::npos;
  }))
      << StoreLog();
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "4", "--frequency", "2", "--tag",
                    "CNT.SEQ"},
                   &out),
            0)
      << out;
  // The outage goes on while live replies are queued behind the backlog;
  // its length is what is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  std::string record = dir_ + "received.txt";
  ChildProcess listener;
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "listen.out"));
  ASSERT_TRUE(WaitFor([&] { return StoreLog().find("SnF episode ends") != std::string::npos; },
                      std::chrono::seconds(60)))
      << StoreLog();
  std::string log = StoreLog();
  size_t at = log.find("last queued [");
  ASSERT_NE(at, std::string::npos) << log;
  uint32_t reference = static_cast<uint32_t>(std::strtoul(log.c_str() + at + 13, nullptr, 10));
  ASSERT_GT(reference, trans.back()) << "live replies were queued during the outage";
  ASSERT_TRUE(WaitFor([&] {
    std::vector<RecordLine> lines = ReadRecord(record);
    return !lines.empty() && lines.back().trans > reference;
  }, std::chrono::seconds(60)))
      << "no reply after the reference";
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.WaitExit(), 0);
  std::string summary = listener.Output();
  EXPECT_EQ(SummaryValue(summary, "duplicates"), 0) << summary;
  EXPECT_EQ(SummaryValue(summary, "out_of_order"), 0) << summary;
  EXPECT_EQ(SummaryValue(summary, "gaps"), 0) << summary;

  std::vector<RecordLine> lines = ReadRecord(record);
  ASSERT_GT(lines.size(), n);
  const std::string storeAddr = node_ + "/" + StoreService();
  const std::string forwardAddr = node_ + "/" + dlgp_ + "_FW";
  size_t forwarded = 0, live = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const RecordLine &r = lines[i];
    if (i < n) {
      ASSERT_EQ(r.trans, trans[i]) << "line " << i;
    }
    if (i > 0) {
      ASSERT_GT(r.trans, lines[i - 1].trans) << "line " << i;
    }
    bool catchUp = i > 0 && r.trans < reference;
    ASSERT_EQ(r.src, catchUp ? forwardAddr : storeAddr) << "line " << i << " trans " << r.trans;
    forwarded += catchUp;
    live += r.list == 4 && r.trans < reference;
  }
  EXPECT_GE(live, 1u) << "a live reply in the catch-up";
  EXPECT_EQ(SummaryValue(summary, "from_forward"), static_cast<long long>(forwarded));
}

}  // namespace
