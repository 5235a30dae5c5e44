#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/queue_summary/queue_summary.h"
#include "platform/tavro/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

class QueueSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Slash();
    env_.Set("TAVRO_DATA_DIR", dir_);
  }
  void TearDown() override {
    QueueSummaryShutdown();
  }
  std::string read(const char *name) { return ReadFile(dir_ + name); }
  nlohmann::json queue(const std::string &name) {
    nlohmann::json j = nlohmann::json::parse(read("queue_status.json"));
    for (auto &q : j["queues"])
      if (q["name"] == name) return q;
    return nullptr;
  }
  TempDir tmp_{"qsummary"};
  ScopedEnv env_;
  std::string dir_;
};

}  // namespace

TEST_F(QueueSummary, LatestReportOfEveryQueueIsPublishedInBothFiles) {
  CalculateEnqueueMessages("TAVRO_STORE_N1.S", 1);
  CalculateEnqueueMessages("TAVRO_STORE_N1.S", 1);
  // A take of 0 records leaves both the dequeued count and the time alone, so 111 must not appear
  // anywhere; the next call sets the count to 1 and the time to 1700000000.
  CalculateDequeueMessages("TAVRO_STORE_N1.S", 0, 111);
  CalculateDequeueMessages("TAVRO_STORE_N1.S", 1, 1700000000);
  UpdateSFQueueEntry("TAVRO_STORE_N1.S", 5, 10, 15, 1.5f, 2, 1, 0.5f, 50, 1, 1700000001);
  UpdateSFQueueEntry("TAVRO_STORE_N1.S", 4, 9, 13, 1.5f, 2, 1, 0.5f, 45, 1, 1700000002);
  // Only an enqueue is reported for this queue, hence "reported" is false below. The quote and
  // line feed in its name test the escaping in both files.
  CalculateEnqueueMessages("odd \"name\"\n", 3);
  QueueSummaryShutdown();

  nlohmann::json q = queue("TAVRO_STORE_N1.S");
  ASSERT_FALSE(q.is_null()) << read("queue_status.json");
  EXPECT_EQ(q["state"], 4) << "the latest report wins";
  EXPECT_EQ(q["records"], 9);
  EXPECT_EQ(q["fill_percent"], 45);
  EXPECT_EQ(q["size_limited"], true);
  EXPECT_EQ(q["enqueued"], 2);
  EXPECT_EQ(q["dequeued"], 1);
  EXPECT_EQ(q["last_take"], 1700000000) << "a take of 0 records keeps the last time";
  EXPECT_EQ(q["last_send"], 1700000002);
  nlohmann::json odd = queue("odd \"name\"\n");
  ASSERT_FALSE(odd.is_null());
  EXPECT_EQ(odd["reported"], false);

  std::string prom = read("queue_status.prom");
  EXPECT_NE(prom.find("tavro_queue_records{queue=\"TAVRO_STORE_N1.S\"} 9\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("tavro_queue_enqueued_total{queue=\"odd \\\"name\\\"\\n\"} 3\n"), std::string::npos)
      << "label values are escaped";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "queue_status.json.tmp"));
}

// Each thread has its own queue, so what they share is the table behind the calls and the writer.
// An enqueue lost to a race would leave a count below 2000; the last report of each thread has i =
// 1999, which is the records figure expected.
TEST_F(QueueSummary, ConcurrentReportersWhileTheWriterPublishes) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::string name = "Q" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        CalculateEnqueueMessages(name.c_str(), 1);
        CalculateDequeueMessages(name.c_str(), 1, i);
        UpdateSFQueueEntry(name.c_str(), 0, i, 0, 0, 0, 0, 0, 0, 0, i);
      }
    });
  for (auto &th : threads) th.join();
  QueueSummaryShutdown();
  for (int t = 0; t < 4; ++t) {
    nlohmann::json q = queue("Q" + std::to_string(t));
    ASSERT_FALSE(q.is_null());
    EXPECT_EQ(q["enqueued"], 2000);
    EXPECT_EQ(q["records"], 1999);
  }
  // Reports after a shutdown start the writer again.
  UpdateSFQueueEntry("Q0", 3, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  QueueSummaryShutdown();
  EXPECT_EQ(queue("Q0")["state"], 3);
}

// A report still unwritten at exit is written by the writer's guard, a
// static destructor, which reads the data directory setting when the
// environment does not name it: the settings must still be there then.
// In a child that exits as a program does (the sanitizer build catches a
// read of a destroyed table); its data directory does not exist, so it
// writes nothing.
TEST(QueueSummaryAtExit, AReportLeftForTheGuardReadsTheSettingsStillThere) {
  QueueSummaryShutdown();  // no writer thread in the parent at the fork
  TempDir tmp("qsummary");
  ASSERT_TRUE(tmp.Made());
  ScopedEnv env;
  env.Unset("TAVRO_DATA_DIR");
  env.Unset("TAVRO_CONFIG");
  ChildProcess child;
  ASSERT_TRUE(child.Fork([&] {
    if (::chdir(tmp.Path().c_str()) != 0) return 2;
    tavro::setting("data_dir");  // the settings are made after the guard
    UpdateSFQueueEntry("TAVRO_STORE_N.S", 1, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    std::exit(0);
  }));
  EXPECT_EQ(child.WaitExit(), 0);
}
