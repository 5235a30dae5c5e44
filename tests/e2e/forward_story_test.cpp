// The whole store-and-forward story through a real messaging server: a
// client asks a gateway for replies through its store service and
// listens; it goes away, the replies pile up in its store queue; it comes
// back and receives every stored reply, oldest first and without a gap,
// then the live ones. The store log tells the SnF episode, and the
// catch-up carries the forward address exactly where the forwarding rules
// put it: on the messages queued during the outage after the first resent
// one, below the episode's reference (this node's library, 16.1, knows the
// forward address).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_fixture.h"

namespace {

// The number in brackets after `label` on the last log line holding it.
uint32_t Bracketed(const std::string &log, const std::string &label) {
  size_t at = log.rfind(label);
  if (at == std::string::npos) return 0;
  size_t open = log.find('[', at + label.size());
  if (open == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(log.c_str() + open + 1, nullptr, 10));
}

class ForwardStory : public GatewayTest {};

TEST_F(ForwardStory, TheClientGetsEveryStoredReplyInOrderAfterAnOutage) {
  ASSERT_TRUE(StartGateway()) << store_.Output();
  const std::string client = "STORYCLI";
  const std::string clientTag = "Client [" + node_ + "," + client + "]";
  std::string record = dir_ + "received.txt";

  ChildProcess before;
  ASSERT_TRUE(StartListener(&before, client, {"--record", record}, dir_ + "l1.out"))
      << before.Output();
  std::string out;
  ASSERT_EQ(Client({"get", dlgp_, "--from", client, "--list-id", "4", "--frequency", "2",
                    "--tag", "CNT.SEQ", "--tag", "RAMP.LEVEL"},
                   &out),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] { return ReadRecord(record).size() >= 3; }, std::chrono::seconds(10)))
      << StoreLog();

  // The client goes away; the store process sees its sends fail.
  before.Signal(SIGTERM);
  ASSERT_EQ(before.WaitExit(), 0);
  size_t liveCount = ReadRecord(record).size();
  ASSERT_TRUE(WaitFor([&] {
    return StoreLog().find("message transaction # to retry") != std::string::npos;
  }))
      << StoreLog();
  // The outage itself: replies pile up in the store queue meanwhile. Its
  // length is what is tested, not a wait for something.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // It comes back under the same name and stays until the episode has
  // ended and live replies follow.
  ChildProcess after;
  ASSERT_TRUE(StartListener(&after, client, {"--record", record, "--resume"}, dir_ + "l2.out"))
      << after.Output();
  ASSERT_TRUE(WaitFor([&] { return StoreLog().find("SnF episode ends") != std::string::npos; },
                      std::chrono::seconds(20)))
      << StoreLog();
  std::string log = StoreLog();
  uint32_t retry = Bracketed(log, "message transaction # to retry");
  uint32_t reference = Bracketed(log, "last queued");
  ASSERT_NE(retry, 0u);
  ASSERT_GT(reference, retry);
  ASSERT_TRUE(WaitFor([&] {
    std::vector<RecordLine> lines = ReadRecord(record);
    return !lines.empty() && lines.back().trans > reference + 1000;
  }))
      << "no live reply after the catch-up";
  after.Signal(SIGTERM);
  ASSERT_EQ(after.WaitExit(), 0);
  std::string summary = after.Output();
  EXPECT_EQ(SummaryValue(summary, "gaps"), 0) << summary;
  EXPECT_EQ(SummaryValue(summary, "out_of_order"), 0) << summary;

  // The episode, as the store log tells it.
  for (const char *line :
       {"TAVRO_SERVER_SEND failed, message transaction # to retry",
        "TAVRO_SERVER_SEND 1rst time success",
        "SnF episode ends"})
    EXPECT_NE(log.find(clientTag + " " + line), std::string::npos) << line << "\n" << log;

  // What the client received: oldest first, the counter stepping by one
  // (a repeat of the same transaction is allowed, a skip or a step back
  // is not), and the source address by the forwarding rules.
  std::vector<RecordLine> lines = ReadRecord(record);
  const std::string storeAddr = node_ + "/" + dlgp_ + "_ST";
  const std::string forwardAddr = node_ + "/" + dlgp_ + "_FW";
  size_t caught = 0, forwarded = 0, liveAfter = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RecordLine &r = lines[i];
    SCOPED_TRACE("line " + std::to_string(r.n) + " trans " + std::to_string(r.trans));
    EXPECT_EQ(r.list, 4);
    if (i > 0 && r.trans == lines[i - 1].trans) continue;  // a duplicate delivery
    if (i > 0) {
      EXPECT_GT(r.trans, lines[i - 1].trans);
      EXPECT_EQ(std::stoll(r.Tag("CNT.SEQ")), std::stoll(lines[i - 1].Tag("CNT.SEQ")) + 1);
    }
    if (i < liveCount) {
      EXPECT_EQ(r.src, storeAddr);
      continue;
    }
    if (i == liveCount) {
      EXPECT_EQ(r.trans, retry) << "the first reply back is the one that failed";
    }
    bool forwardRange = r.trans > retry && r.trans < reference;
    EXPECT_EQ(r.src, forwardRange ? forwardAddr : storeAddr);
    forwarded += forwardRange;
    (r.trans <= reference ? caught : liveAfter)++;
  }
  EXPECT_GE(caught, 5u) << "too few replies were stored during the outage";
  EXPECT_GE(forwarded, 1u);
  EXPECT_GE(liveAfter, 1u);
  EXPECT_EQ(SummaryValue(summary, "from_forward"), static_cast<long long>(forwarded));
}

}  // namespace
