// An upgrade keeps every queue: a data directory as an older version left
// it, with a store list entry of a dotted node and its queue under the
// older name (the node in full, dots written as "_"). The store process
// takes the queue over at start-up, says so in its log, and forwards its
// records to the client, which the transport reaches at the node cut at
// its first ".". sfctl export reads the older queue as it was.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/sfqueue.h"
#include "queues/stored_record.h"
#include "tests/e2e/client_fixture.h"
#include "tests/e2e/store_list_file.h"
#include "tests/support/reply_fixture.h"

namespace {


class Upgrade : public GatewayTest {};

TEST_F(Upgrade, AQueueOfADottedNodeUnderItsOlderNameIsTakenOverAndForwarded) {
  // The names StartGateway gives.
  std::string dlgp = "EF" + std::to_string(getpid() % 100000);
  const std::string client = "UPCLI", dotted = node_ + ".5826";
  std::string older = dir_ + "TAVRO_STORE_" + node_ + "_5826." + client;
  std::ofstream(dir_ + "TAVRO_STORE_LIST." + dlgp, std::ios::binary)
      << StoreListFile({{dotted, client}});
  std::vector<uint32_t> trans;
  {
    void *w = nullptr;
    ASSERT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w), 0);
    std::unique_ptr<sfq::ISFQueueWriter> writer(static_cast<sfq::ISFQueueWriter *>(w));
    const int32_t max = kMaxStoredMessageSize;
    ASSERT_EQ(writer->Initialize("TAVRO_STORE_" + node_ + "_5826." + client, older, max, max, 0,
                                 "", "", "", 0),
              0);
    for (int32_t k = 1; k <= 5; ++k) {
      char *msg = storetest::buildReply(
          TAVRO_TT_GET, 7, {storetest::i32("CNT.SEQ", k), storetest::str("STR.TEXT", "kept", 8)},
          MakeAddress(dotted.c_str(), client.c_str()), MakeAddress(dotted.c_str(), client.c_str()),
          MakeAddress(node_.c_str(), dlgp.c_str()));
      uint32_t size = TAVRO_SERVER_MSGSIZE(msg);
      trans.push_back(TAVRO_SERVER_TRANSNUM(msg));
      std::vector<char> rec(storedRecordLength(size));
      encodeStoredRecord(1799000000u + static_cast<uint32_t>(k), msg, size, rec.data());
      TAVRO_SERVER_FREEMSG(msg);
      ASSERT_EQ(writer->Append(rec.data(), static_cast<int32_t>(rec.size())), 0);
    }
  }
  // What an operator would hand over by hand: the older queue exported.
  ChildProcess exporter;
  std::string exported = dir_ + "export.jsonl";
  ASSERT_TRUE(exporter.Start(ProgramPath("sfctl"), {"export", older, "--count", "3"}, env_,
                             exported, dir_ + "export.err"));
  ASSERT_EQ(exporter.WaitExit(), 0) << ReadFile(dir_ + "export.err");
  std::string lines = ReadFile(exported);
  std::cout << "sfctl export " << older << " --count 3:\n" << lines;
  std::istringstream in(lines);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(r.is_object()) << line;
    EXPECT_EQ(r["trans"], trans[static_cast<size_t>(n)]);
    EXPECT_EQ(r["list_id"], 7);
    EXPECT_EQ(r["tags"][0]["value"], n + 1);
  }
  EXPECT_EQ(n, 3);

  ASSERT_TRUE(StartGateway()) << StoreLog();
  ASSERT_EQ(dlgp_, dlgp);
  std::string took = "HV.77 Store task took over the store queue " + older +
                     " that an older version made for " + dotted + "/" + client +
                     ": renamed to " + dir_ + "TAVRO_STORE_" + node_ + "." + client;
  // Pings are answered from the registration on, before the lists load.
  EXPECT_TRUE(WaitFor([&] { return StoreLog().find(took) != std::string::npos; })) << StoreLog();
  std::cout << "log: " << took << "\n";
  EXPECT_FALSE(std::filesystem::exists(older));

  ChildProcess listener;
  std::string record = dir_ + "upcli.rec";
  ASSERT_TRUE(StartListener(&listener, client, {"--record", record}, dir_ + "listener.out"));
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 5; }, std::chrono::seconds(20)))
      << ReadFile(record) << StoreLog();
  std::vector<RecordLine> got = ReadRecord(record);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].trans, trans[i]) << "oldest first";
    EXPECT_EQ(got[i].Tag("CNT.SEQ"), std::to_string(i + 1));
  }
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.WaitExit(), 0);
}

}  // namespace
