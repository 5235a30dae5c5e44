// A SHUT notification while ForwardThreads are catching up ends the store
// process with status 0, and nothing it had stored is lost: after a restart
// every reply the store process stored (both runs) reaches the client, and
// nothing else does.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_fixture.h"

namespace {

// The transaction numbers of the replies the store log says were stored
// ("located ... in scan list", written just before a reply is queued).
std::set<uint32_t> StoredTransactions(const std::string &log) {
  std::set<uint32_t> out;
  const std::string located = "HV.77 Store task located GET reply in scan list";
  const std::string field = "transnum         = ";
  for (size_t at = log.find(located); at != std::string::npos; at = log.find(located, at + 1)) {
    size_t f = log.find(field, at);
    if (f == std::string::npos) break;
    out.insert(static_cast<uint32_t>(std::strtoul(log.c_str() + f + field.size(), nullptr, 10)));
  }
  return out;
}

std::set<uint32_t> ReceivedTransactions(const std::string &record) {
  std::set<uint32_t> out;
  for (const RecordLine &r : ReadRecord(record)) out.insert(r.trans);
  return out;
}

class Shutdown : public GatewayTest {};

TEST_F(Shutdown, AShutWhileForwardingEndsWithStatusZeroAndLosesNothing) {
  ASSERT_TRUE(StartGateway()) << StoreLog();
  const std::vector<std::string> clients = {"SHUTA", "SHUTB", "SHUTC"};
  std::vector<ChildProcess> listeners(clients.size());
  auto record = [&](size_t i) { return dir_ + clients[i] + ".txt"; };
  auto startListeners = [&](const char *round, const char *holdMs) {
    for (size_t i = 0; i < clients.size(); ++i)
      ASSERT_TRUE(StartListener(&listeners[i], clients[i],
                                {"--record", record(i), "--resume", "--hold-ms", holdMs},
                                dir_ + clients[i] + round + ".out"));
  };
  ASSERT_NO_FATAL_FAILURE(startListeners("1", "0"));
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string out;
    ASSERT_EQ(Client({"get", dlgp_, "--from", clients[i], "--list-id", std::to_string(i + 1),
                      "--frequency", "1", "--tag", "CNT.SEQ"},
                     &out),
              0)
        << out;
  }
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 0; i < clients.size(); ++i)
      if (ReadRecord(record(i)).size() < 3) return false;
    return true;
  })) << StoreLog();

  // The clients go away and their replies pile up. They come back slow
  // (each reply held 50 ms), so the catch-up takes a while, and the store
  // process is told to shut down once it is under way.
  std::vector<size_t> before(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    listeners[i].Signal(SIGTERM);
    ASSERT_EQ(listeners[i].WaitExit(), 0);
    before[i] = ReadRecord(record(i)).size();
  }
  // The outage's length is what makes the backlog.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_NO_FATAL_FAILURE(startListeners("2", "50"));
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record(0)).size() >= before[0] + 2; }))
      << StoreLog();
  auto received = [&] {
    std::set<uint32_t> all;
    for (size_t i = 0; i < clients.size(); ++i) {
      std::set<uint32_t> r = ReceivedTransactions(record(i));
      all.insert(r.begin(), r.end());
    }
    return all;
  };
  std::string out;
  EXPECT_EQ(Client({"notify", "shut", node_, StoreService()}, &out), 0) << out;
  // The store process has taken the notification: what has arrived by now.
  size_t receivedAtShut = received().size();
  EXPECT_EQ(store_.WaitExit(), 0) << StoreLog();
  EXPECT_NE(StoreLog().find("Received Shutdown message from TAVRO_CLIENT on node " + node_),
            std::string::npos);
  std::set<uint32_t> storedFirstRun = StoredTransactions(StoreLog());
  // Nothing waits for the catch-up: what was still to forward stays queued.
  ASSERT_LT(receivedAtShut, storedFirstRun.size()) << "the shutdown waited for the catch-up";

  // The next run forwards what is left. With the gateway stopped after it
  // has stored some more, the set of stored replies is final.
  ASSERT_TRUE(StartStore());
  size_t logAtRestart = StoreLog().size();
  ASSERT_TRUE(WaitFor([&] {
    return StoredTransactions(StoreLog().substr(logAtRestart)).size() >= 3 * clients.size();
  })) << StoreLog();
  gateway_.Signal(SIGTERM);
  ASSERT_EQ(gateway_.WaitExit(), 0);
  std::set<uint32_t> stored = StoredTransactions(StoreLog());
  EXPECT_TRUE(WaitFor([&] { return received() == stored; }))
      << "stored " << stored.size() << ", received " << received().size() << "\n" << StoreLog();

  for (size_t i = 0; i < clients.size(); ++i) {
    listeners[i].Signal(SIGTERM);
    ASSERT_EQ(listeners[i].WaitExit(), 0);
    EXPECT_EQ(SummaryValue(listeners[i].Output(), "out_of_order"), 0) << listeners[i].Output();
  }
  store_.Signal(SIGTERM);
  EXPECT_EQ(store_.WaitExit(), 0);
}

}  // namespace
