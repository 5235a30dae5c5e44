// End to end through a real nats-server: a client's GET goes to the store
// service, which passes it on to dlgp_sim; the client does not listen, so
// the gateway's replies pile up in the client's store queue, in order, each
// behind its store time.
#include <gtest/gtest.h>
#include <unistd.h>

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

constexpr int32_t kMaxRecord = kMaxStoredMessageSize;

struct Record {
  uint32_t storeTime;
  std::vector<char> message;
};

// Every record of a store queue, oldest first, read with the queue reader
// once nothing else has the queue open.
std::vector<Record> ReadQueue(const std::string &storeFile) {
  std::vector<Record> out;
  void *obj = nullptr;
  if (sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &obj) != 0)
    return out;
  std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(obj));
  std::string name = std::filesystem::path(storeFile).filename().string();
  if (reader->Initialize(name, storeFile, kMaxRecord, kMaxRecord, 0, "", "", "", 0) != 0)
    return out;
  std::vector<char> buf(kMaxRecord);
  for (int i = 0; i < 100000; i++) {
    int32_t len = 0;
    uint32_t storeTime = 0, size = 0;
    if (reader->Read(kMaxRecord, buf.data(), &len) != 0 ||
        !decodeStoredRecord(buf.data(), static_cast<uint32_t>(len), &storeTime, &size) || size == 0)
      break;
    const char *message = storedMessage(buf.data());
    out.push_back({storeTime, std::vector<char>(message, message + size)});
    if (reader->Remove() != 0) break;
  }
  return out;
}

int Occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}


int32_t CounterOf(std::vector<char> &message) {
  int32_t count = 0;
  char *data = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_PARSE_GETREP(message.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &count, nullptr, nullptr, nullptr, nullptr, &data, nullptr, nullptr,
                            &blk);
  if (tavro_failed(&blk) || count < 1) return -1;
  int32_t v = 0;
  std::memcpy(&v, data, 4);
  return v;
}

TEST(StoreEndToEnd, RepliesPileUpInTheClientsStoreQueueInOrder) {
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (url == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  // Ended in reverse at any return: the registration, the children, the
  // folder, the environment.
  ScopedEnv scopedEnv;
  TempDir tmp("e2e_store");
  ASSERT_TRUE(tmp.Made());
  std::string dir = tmp.Slash();
  std::string node = "E2ES" + std::to_string(getpid());
  std::string dlgp = "ES" + std::to_string(getpid() % 100000);
  std::map<std::string, std::string> env = {{"TAVRO_NATS_URL", url},
                                            {"TAVRO_NODE", node},
                                            {"TAVRO_DATA_DIR", dir},
                                            {"TAVRO_DIAG", "1"}};
  for (const auto &kv : env) scopedEnv.Set(kv.first, kv.second);

  ChildProcess gateway, store;
  ASSERT_TRUE(gateway.Start(ProgramPath("dlgp_sim"), {dlgp}, env, dir + "dlgp_sim.out"));
  ASSERT_TRUE(store.Start(ProgramPath("store_process"), {dlgp}, env, dir + "store.out"));
  Registration client;
  ASSERT_TRUE(client.Register(0, "E2ECLIENT"));
  const ServiceAddress self = client.Self();
  StatusBlock blk;
  std::string storeService = dlgp.substr(0, 12) + "_ST";
  ASSERT_TRUE(WaitFor([&] {
    StatusBlock b;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), storeService.c_str(), &b);
    StatusBlock c;
    TAVRO_SERVER_CONNECT_SERVICE(node.c_str(), dlgp.c_str(), &c);
    return !tavro_failed(&b) && !tavro_failed(&c);
  })) << store.Output();

  // The client asks for replies at services nobody serves: they are kept.
  // The second list id, the most negative, has no positive twin: the
  // gateway and the store process match it beside the first one.
  const struct {
    int32_t listId;
    const char *replyService;
  } polls[] = {{5, "E2E_IN"}, {INT32_MIN, "E2E_MIN"}};
  uint32_t start = static_cast<uint32_t>(time(nullptr));
  std::vector<std::string> storeFiles;
  for (const auto &poll : polls) {
    char *get = BuildCounterTextGet(self, MakeAddress(node, storeService),
                                    MakeAddress(node, poll.replyService), poll.listId, 1);
    ASSERT_NE(get, nullptr);
    TAVRO_SERVER_SEND(30, get, &blk);
    TAVRO_SERVER_FREEMSG(get);
    ASSERT_LE(blk.code[0], 0);
    storeFiles.push_back(dir + "TAVRO_STORE_" + node + "." + poll.replyService);
  }

  for (const std::string &storeFile : storeFiles) {
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(storeFile); },
                        std::chrono::seconds(10)))
        << storeFile << "\n" << store.Output();
  }
  // Replies pile up. A reply is stored in the pass that locates it: six
  // located for each poll, five at least of each are in its queue.
  for (const auto &poll : polls) {
    std::string located = "\n  Listid           = " + std::to_string(poll.listId) + "\n";
    ASSERT_TRUE(WaitFor([&] { return Occurrences(store.Output(), located) >= 6; }))
        << poll.listId << "\n" << store.Output();
  }
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.WaitExit(), 0);
  store.Signal(SIGTERM);
  EXPECT_EQ(store.WaitExit(), 0);
  uint32_t end = static_cast<uint32_t>(time(nullptr));
  client.End();

  for (const std::string &storeFile : storeFiles) {
    SCOPED_TRACE(storeFile);
    std::vector<Record> records = ReadQueue(storeFile);
    ASSERT_GE(records.size(), 5u) << store.Output();
    int32_t previous = 0;
    uint32_t previousTime = 0;
    for (Record &r : records) {
      EXPECT_GE(r.storeTime, start);
      EXPECT_LE(r.storeTime, end);
      EXPECT_GE(r.storeTime, previousTime);
      previousTime = r.storeTime;
      ASSERT_EQ(TAVRO_SERVER_MSGSIZE(r.message.data()), r.message.size());
      EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(r.message.data()), static_cast<uint32_t>(TAVRO_TT_GET));
      int32_t counter = CounterOf(r.message);
      if (previous != 0) {
        EXPECT_EQ(counter, previous + 1) << "replies out of order or missing";
      }
      previous = counter;
    }
  }
  // The gateway kept its poll for a restart.
  EXPECT_NE(ReadFile(dir + "dlgp_sim_" + dlgp + ".state").find("CNT.SEQ"), std::string::npos);
}

}  // namespace
