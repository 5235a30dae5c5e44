// A client that comes back is served at once: its library announces its
// presence as it registers, and the store process's ForwardThread for it
// ends its retry pause. The pause is made ten seconds long here, so a
// record within three seconds of the return cannot be the retry's; with
// the announcement lost (the client's presence setting off) the retry
// still finds the client.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_fixture.h"

namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Presence : public GatewayTest {
 protected:
  // A client that received live replies goes away and its replies pile
  // up; it comes back (announcing itself or not) and receives its first
  // stored reply within `bound`. The seconds from its start to that
  // reply, or a negative number when it did not come.
  double ReturnAfterOutage(const std::string &client, bool announce,
                           std::chrono::seconds bound) {
    std::string record = dir_ + client + ".txt";
    ChildProcess before;
    EXPECT_TRUE(StartListener(&before, client, {"--record", record}, dir_ + "l1.out"))
        << before.Output();
    std::string out;
    EXPECT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "4", "--frequency", "2",
                      "--tag", "CNT.SEQ"},
                     &out),
              0)
        << out;
    EXPECT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 3; },
                        std::chrono::seconds(10)))
        << StoreLog();
    before.Signal(SIGTERM);
    EXPECT_EQ(before.WaitExit(), 0);
    size_t liveCount = ReadRecord(record).size();
    EXPECT_TRUE(WaitFor([&] {
      return StoreLog().find("message transaction # to retry") != std::string::npos;
    }))
        << StoreLog();
    // The outage: replies are stored meanwhile, the thread is in its pause.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    if (!announce) env_["TAVRO_PRESENCE"] = "0";
    ChildProcess after;
    double start = WallSeconds();
    EXPECT_TRUE(StartListener(&after, client, {"--record", record, "--resume"}, dir_ + "l2.out"))
        << after.Output();
    env_.erase("TAVRO_PRESENCE");
    bool came = WaitFor([&] { return ReadRecord(record).size() > liveCount; }, bound,
                        std::chrono::milliseconds(2));
    after.Signal(SIGTERM);
    EXPECT_EQ(after.WaitExit(), 0);
    if (!came) return -1;
    return ReadRecord(record)[liveCount].rx - start;
  }
};

TEST_F(Presence, AReturningClientIsServedWithoutWaitingForTheRetry) {
  env_["TAVRO_FORWARD_RETRY_MS"] = "10000";
  ASSERT_TRUE(StartGateway()) << store_.Output();
  double latency = ReturnAfterOutage("PRESCLI", true, std::chrono::seconds(3));
  std::printf("first stored record %.3f s after the client started (retry pause 10 s)\n",
              latency);
  EXPECT_GE(latency, 0) << "no record within 3 s of the return\n" << StoreLog();
}

TEST_F(Presence, TheRetryStillFindsAClientWhoseAnnouncementIsLost) {
  ASSERT_TRUE(StartGateway()) << store_.Output();
  double latency = ReturnAfterOutage("QUIETCLI", false, std::chrono::seconds(10));
  std::printf("first stored record %.3f s after the silent client started (retry pause 1 s)\n",
              latency);
  EXPECT_GE(latency, 0) << "the retry never found the client\n" << StoreLog();
}

}  // namespace
