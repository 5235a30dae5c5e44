// dlgp_sim streams GET replies to a store_process through a real
// nats-server, and the store process is killed (SIGKILL) in the middle of
// the load, with a backlog in the client's queue: every reply the gateway
// saw acknowledged is in the queue when the store process has started
// again, in order and without a gap or a duplicate. Under each sync policy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "queues/stored_record.h"
#include "tests/support/addresses.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/get_request.h"
#include "tests/support/registration.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
constexpr int32_t kMaxRecord = kMaxStoredMessageSize;

// The counter (CNT.SEQ, the first tag) of every record of a store queue,
// oldest first, read once nothing else has the queue open.
std::vector<int32_t> CountersInQueue(const std::string &storeFile) {
  std::vector<int32_t> out;
  void *obj = nullptr;
  if (sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &obj) != 0)
    return out;
  std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(obj));
  if (reader->Initialize(fs::path(storeFile).filename().string(), storeFile, kMaxRecord,
                         kMaxRecord, 0, "", "", "", 0) != 0)
    return out;
  std::vector<char> buf(kMaxRecord);
  for (int i = 0; i < 1000000; i++) {
    int32_t len = 0;
    uint32_t storeTime = 0, size = 0;
    if (reader->Read(kMaxRecord, buf.data(), &len) != 0 || len == 0 ||
        !decodeStoredRecord(buf.data(), static_cast<uint32_t>(len), &storeTime, &size))
      break;
    std::vector<char> message(storedMessage(buf.data()), storedMessage(buf.data()) + size);
    int32_t count = 0;
    char *data = nullptr;
    StatusBlock blk;
    TAVRO_SERVER_PARSE_GETREP(message.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &count, nullptr, nullptr, nullptr, nullptr, &data, nullptr,
                              nullptr, &blk);
    int32_t v = -1;
    if (!tavro_failed(&blk) && count >= 1) std::memcpy(&v, data, 4);
    out.push_back(v);
    if (reader->Remove() != 0) break;
  }
  return out;
}

// The "replies=N" of the gateway's summary line; -1 without one.
long long AcknowledgedReplies(const std::string &output) {
  size_t at = output.find("dlgp_sim load: replies=");
  if (at == std::string::npos) return -1;
  return std::atoll(output.c_str() + at + std::strlen("dlgp_sim load: replies="));
}


class StreamIngest : public ::testing::TestWithParam<const char *> {
 protected:
  // Ended in reverse, after the test's own children: the registration,
  // the folder, the environment.
  ScopedEnv env_;
  TempDir tmp_{"e2e_ingest"};
  Registration registration_;
};

TEST_P(StreamIngest, KilledStoreKeepsEveryAcknowledgedReply) {
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (url == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  ASSERT_TRUE(tmp_.Made());
  std::string dir = tmp_.Slash();
  std::string node = "E2EI" + std::to_string(getpid());
  std::string dlgp = std::string("EI") + static_cast<char>(std::toupper(GetParam()[0])) +
                     std::to_string(getpid() % 100000);
  std::map<std::string, std::string> env = {{"TAVRO_NATS_URL", url},
                                            {"TAVRO_NODE", node},
                                            {"TAVRO_DATA_DIR", dir},
                                            {"TAVRO_QUEUE_SYNC", GetParam()}};
  for (const auto &kv : env) env_.Set(kv.first, kv.second);
  std::string storeService = dlgp.substr(0, 12) + "_ST";
  std::string storeFile = dir + "TAVRO_STORE_" + node + ".E2E_BACKLOG";

  ChildProcess gateway, store;
  ASSERT_TRUE(store.Start(ProgramPath("store_process"), {dlgp}, env, dir + "store.out"));
  ASSERT_TRUE(gateway.Start(ProgramPath("dlgp_sim"),
                            {dlgp, "--load", "2000000", "--size", "300", "--timeout", "5"}, env,
                            dir + "dlgp_sim.out", dir + "dlgp_sim.err"));
  ASSERT_TRUE(registration_.Register(0, "E2ECLIENT"));
  const ServiceAddress self = registration_.Self();
  StatusBlock blk;
  auto bothServe = [&] {
    StatusBlock b, c;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), storeService.c_str(), &b);
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), dlgp.c_str(), &c);
    return !tavro_failed(&b) && !tavro_failed(&c);
  };
  ASSERT_TRUE(WaitFor(bothServe)) << store.Output();
  // Nobody serves the reply service: the replies stay queued.
  char *get = BuildCounterTextGet(self, MakeAddress(node, storeService),
                                  MakeAddress(node, "E2E_BACKLOG"), 9, 10);
  ASSERT_NE(get, nullptr);
  TAVRO_SERVER_SEND(30, get, &blk);
  TAVRO_SERVER_FREEMSG(get);
  ASSERT_LE(blk.code[0], 0);

  // Killed while the load runs, once a backlog has built up.
  auto queuedBytes = [&] {
    uintmax_t n = 0;
    std::error_code ec;
    for (const auto &f : fs::directory_iterator(storeFile, ec))
      if (f.path().extension() == ".seg") n += f.file_size(ec);
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return queuedBytes() > 1000000; }, std::chrono::seconds(60)))
      << store.Output();
  store.Kill();
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.WaitExit(), 0);
  long long acknowledged = AcknowledgedReplies(gateway.Output());
  ASSERT_GT(acknowledged, 0) << gateway.Output();

  // Started again, the store process takes up its queue; ended, it leaves
  // the queue to be read.
  ASSERT_TRUE(store.Start(ProgramPath("store_process"), {dlgp}, env, dir + "store2.out"));
  ASSERT_TRUE(WaitFor([&] {
    StatusBlock b;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), storeService.c_str(), &b);
    return !tavro_failed(&b);
  })) << store.Output();
  store.Signal(SIGTERM);
  EXPECT_EQ(store.WaitExit(), 0);

  std::vector<int32_t> counters = CountersInQueue(storeFile);
  RecordProperty("acknowledged", std::to_string(acknowledged));
  RecordProperty("queued", std::to_string(counters.size()));
  EXPECT_GE(static_cast<long long>(counters.size()), acknowledged)
      << "an acknowledged reply was lost";
  for (size_t i = 0; i < counters.size(); ++i) {
    ASSERT_EQ(counters[i], static_cast<int32_t>(i + 1)) << "reply " << i << ": out of order, "
                                                        << "missing or twice";
  }
}

INSTANTIATE_TEST_SUITE_P(SyncPolicies, StreamIngest, ::testing::Values("every", "batched"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
