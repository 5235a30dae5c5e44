// One destination's trouble costs the others nothing, through real
// processes: a store whose queues are capped at 1 MiB, a healthy client
// HMI1 listening to a GET every 0.1 s, and beside it a client whose queue
// fills to its cap (it asks for 64 KiB replies and never listens), or a
// request whose replies would go to a node that cannot make a store file
// name. The first one's replies are dropped for their destination and
// acknowledged, so the gateway's stream never goes back for them; the
// second is rejected at the request, so no reply is made for it. HMI1
// keeps receiving its live replies without a gap, and the store log grows
// by a line or two, not by one for every reply.
#include <string>
#include <vector>

#include "tests/e2e/client_fixture.h"

namespace {

class Isolation : public ClientTest {
 protected:
  // dlgp_sim with 4 KiB STR. tags, store_process capped at 1 MiB a queue;
  // without the informational lines, so that the log holds only what an
  // operator meets.
  ::testing::AssertionResult StartCappedGateway() {
    env_["TAVRO_DIAG"] = "0";
    dlgp_ = "EI" + std::to_string(getpid() % 100000);
    if (!gateway_.Start(ProgramPath("dlgp_sim"), {dlgp_, "--string-size", "4096"}, env_,
                        dir_ + "dlgp_sim.out"))
      return ::testing::AssertionFailure() << "dlgp_sim did not start";
    if (!store_.Start(ProgramPath("store_process"), {dlgp_, "-MAXQUEUEFILESIZE", "1"}, env_,
                      dir_ + "store.out"))
      return ::testing::AssertionFailure() << "store_process did not start";
    return WaitFor([&] { return Client({"ping", node_, dlgp_ + "_ST"}) == 0; })
           << ": the store service does not answer\n" << store_.Output();
  }

  std::string StoreLog() { return ReadFile(dir_ + dlgp_ + "_ST.log"); }

  static size_t Lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  static int Occurrences(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // HMI1 listens and asks; the trouble's GET (its arguments after the DLGP
  // name) is sent; once the store has logged `dropped` (or the rejection) HMI1 must take 30
  // more live replies in order, while the log grows by a few lines only.
  void HealthyClientIsUnaffected(const std::vector<std::string> &troubleArgs,
                                 const std::string &dropped) {
    ASSERT_TRUE(StartCappedGateway());
    std::string record = dir_ + "hmi1.txt";
    ChildProcess hmi1;
    ASSERT_TRUE(StartListener(&hmi1, "HMI1", {"--record", record}, dir_ + "hmi1.out"));
    std::string out;
    ASSERT_EQ(Client({"get", dlgp_, "--from", "HMI1", "--list-id", "1", "--frequency", "1",
                      "--tag", "CNT.SEQ"},
                     &out),
              0)
        << out;
    std::vector<std::string> trouble = {"get", dlgp_};
    trouble.insert(trouble.end(), troubleArgs.begin(), troubleArgs.end());
    ASSERT_EQ(Client(trouble, &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return StoreLog().find(dropped) != std::string::npos; },
                        std::chrono::seconds(20)))
        << StoreLog();

    size_t logBefore = Lines(StoreLog());
    size_t received = ReadRecord(record).size();
    ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= received + 30; },
                        std::chrono::seconds(20)))
        << "the healthy client stopped receiving\n" << StoreLog();
    std::string log = StoreLog();
    EXPECT_LE(Lines(log) - logBefore, 4u) << "the store log keeps growing\n" << log;
    EXPECT_EQ(Occurrences(log, dropped), 1) << log;
    EXPECT_LE(Occurrences(log, "error=13342"), 1) << "a failure logged for every reply\n" << log;

    hmi1.Signal(SIGTERM);
    ASSERT_EQ(hmi1.WaitExit(), 0);
    std::string summary = hmi1.Output();
    EXPECT_EQ(SummaryValue(summary, "gaps"), 0) << summary;
    EXPECT_EQ(SummaryValue(summary, "out_of_order"), 0) << summary;
  }

  std::string dlgp_;
  ChildProcess gateway_, store_;
};

TEST_F(Isolation, AClientsQueueAtItsLimitCostsTheOthersNothing) {
  std::vector<std::string> args = {"--from", "HMI2", "--list-id", "2", "--frequency", "1"};
  for (int i = 1; i <= 16; ++i) {
    args.push_back("--tag");
    args.push_back("STR.T" + std::to_string(i));
  }
  HealthyClientIsUnaffected(args, "dropped a reply for node:" + node_ + " service:HMI2");
}

TEST_F(Isolation, ABadReplyNodeCostsTheOthersNothing) {
  HealthyClientIsUnaffected({"--from", "HMI3", "--list-id", "3", "--frequency", "1",
                             "--reply-node", "BAD/NODE", "--tag", "CNT.SEQ"},
                            "the reply destination node:BAD/NODE service:HMI3 cannot make a "
                            "store file name");
}

}  // namespace
