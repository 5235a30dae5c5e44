#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "queues/queue_codes.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// A queue server that records what it is asked and answers as told.
struct FakeServer {
  // Counts factory calls, including one that is told to fail. A complete queue adds three.
  int creations = 0;
  int fail_creation_at = -1;  // 0 admin, 1 reader, 2 writer
  // Indexed in the same order as above: admin, reader, writer.
  int32_t init_result[3] = {0, 0, 0};
  // Holds reads, appends, removes and deletes only. Initialize calls go to init_args, and the
  // admin queries are not recorded.
  std::vector<std::string> calls;
  std::vector<std::string> init_args;
  // Among the admin queries only Name returns this value; the counts go by fail_count and Summary
  // returns 0.
  int32_t result = 0;  // of append, read, remove, delete and the admin queries
  int32_t read_length = 0;
  // 21 characters long, which the name buffer sizes 21 and 22 in the summary test rely on.
  std::string name = "TAVRO_STORE_NODE1.SVC";
  std::string text1 = "normal", text2 = "dir", text3 = "batched";
  // One byte short of 3 MiB, so a total rounded to whole megabytes would not compare equal.
  std::optional<int64_t> total = int64_t{3 * 1048576 - 1};
  int32_t fail_count = 0;  // 1, 2, 3: that count query fails
  bool throws = false;     // every call after creation throws
};
// The factory and the fakes have no parameter for test state, so they reach it through this
// pointer. It is set only between SetUp and TearDown, and no fake may be called outside that time.
FakeServer *g_fake = nullptr;

// Read, Remove, Delete, Append and Initialize record themselves before calling this, so a call
// that throws still shows up in the records.
void throwWhenTold(const char *call) {
  if (g_fake->throws) throw std::runtime_error(call);
}

// Gives one comparable line, for example "admin NODE1.SVC /d/NODE1.SVC 10 20 1048576": who, queue
// name, file, two sizes and the maximum. The three trailing strings and the last number of
// Initialize are left out.
std::string init_text(const char *who, const std::string &q, const std::string &f, int32_t s1,
                      int32_t s2, int32_t mx) {
  return std::string(who) + " " + q + " " + f + " " + std::to_string(s1) + " " +
         std::to_string(s2) + " " + std::to_string(mx);
}

// Gives the three fakes the same Initialize, differing only in the recorded name and the result
// slot. The arguments are noted before the result is chosen, so a failing Initialize leaves its
// line too.
#define FAKE_INIT(who, slot)                                                                   \
  int32_t Initialize(const std::string &q, const std::string &f, int32_t s1, int32_t s2,      \
                     int32_t mx, const std::string &, const std::string &, const std::string &, \
                     int32_t) override {                                                       \
    g_fake->init_args.push_back(init_text(who, q, f, s1, s2, mx));                             \
    throwWhenTold("initialize");                                                               \
    return g_fake->init_result[slot];                                                          \
  }

struct FakeAdmin : sfq::ISFQueueAdmin {
  FAKE_INIT("admin", 0)
  int32_t Name(std::string *n) override {
    // Throws before the name is written, so the caller's string stays as it was.
    throwWhenTold("name");
    *n = g_fake->name;
    return g_fake->result;
  }
  // The three counts answer 7, 8 and 9, so counts handed back in the wrong order would show in the
  // summary test.
  int32_t RecordCount(int32_t *c) override { return count(c, 1, 7); }
  int32_t RefusedCount(int32_t *c) override { return count(c, 2, 8); }
  int32_t DamagedCount(int32_t *c) override { return count(c, 3, 9); }
  int32_t Summary(int32_t *mode, std::string *t1, int32_t *v1, int32_t *v2, int32_t *v3,
                  std::string *t2, std::string *t3, double *f1, double *f2, double *f3,
                  std::optional<int64_t> *total) override {
    *mode = 1;
    *t1 = g_fake->text1;
    *v1 = 11, *v2 = 12, *v3 = 13;
    *t2 = g_fake->text2;
    *t3 = g_fake->text3;
    *f1 = 1.5, *f2 = 2.5, *f3 = 3.5;
    *total = g_fake->total;
    return 0;
  }
  // Writes the value even when the query is told to fail, so the caller has to go by the result
  // and not by the number.
  int32_t count(int32_t *c, int which, int32_t v) {
    *c = v;
    return g_fake->fail_count == which ? sfq::SFQ_E_FAIL : 0;
  }
};
struct FakeReader : sfq::ISFQueueReader {
  FAKE_INIT("reader", 1)
  int32_t Read(int32_t cap, void *, int32_t *len) override {
    // Only the capacity is noted and the buffer is never written. That is why tests can pass a
    // 64-byte buffer while the capacity asked for is 20971520, or report a length above the
    // maximum.
    g_fake->calls.push_back("read " + std::to_string(cap));
    throwWhenTold("read");
    *len = g_fake->read_length;
    return g_fake->result;
  }
  int32_t Remove() override {
    g_fake->calls.push_back("remove");
    throwWhenTold("remove");
    return g_fake->result;
  }
  int32_t Delete() override {
    g_fake->calls.push_back("delete");
    throwWhenTold("delete");
    return g_fake->result;
  }
};
struct FakeWriter : sfq::ISFQueueWriter {
  FAKE_INIT("writer", 2)
  int32_t Append(const void *, int32_t n) override {
    // The record bytes are not read, so a 4-byte array can be appended with a length of 20971520.
    g_fake->calls.push_back("append " + std::to_string(n));
    throwWhenTold("append");
    return g_fake->result;
  }
};

int32_t fake_factory(std::string_view clsid, std::string_view, void **obj) {
  // Any class id other than the admin's or the reader's counts as the writer.
  int which = clsid == sfq::CLSID_SFQueueAdmin ? 0 : clsid == sfq::CLSID_SFQueueReader ? 1 : 2;
  ++g_fake->creations;
  // On failure the output pointer is left unset, and the call has already been counted.
  if (which == g_fake->fail_creation_at) return sfq::SFQ_E_FAIL;
  // The cast to the interface comes before the conversion to void*, because the receiver can only
  // turn the pointer back into the type it was converted from.
  if (which == 0) *obj = static_cast<sfq::ISFQueueAdmin *>(new FakeAdmin);
  if (which == 1) *obj = static_cast<sfq::ISFQueueReader *>(new FakeReader);
  if (which == 2) *obj = static_cast<sfq::ISFQueueWriter *>(new FakeWriter);
  return 0;
}

class QueueObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops queues left by an earlier test before the fakes are installed. The factory has to be
    // in place before a test creates its first queue.
    ResetSFQueuesForTest();
    g_fake = &fake_;
    old_ = SetSFQueueFactory(&fake_factory);
    StatusBlock st;
    InitSFQueues(&st);
    ASSERT_EQ(st.code[0], -1);
  }
  void TearDown() override {
    // The queues go first, while g_fake and the fake factory are still in place; only then is the
    // old factory restored.
    ResetSFQueuesForTest();
    SetSFQueueFactory(old_);
    g_fake = nullptr;
  }
  // Returns the first status code, where -1 means success. The defaults ask for the largest record
  // size and a maximum of 0.
  int32_t create(const char *file, int32_t index, int32_t s1 = MAX_SF_MESSAGE_SIZE,
                 int32_t s2 = MAX_SF_MESSAGE_SIZE, int32_t mx = 0) {
    StatusBlock st;
    CreateSFQueue(file, index, s1, s2, mx, "", "", "", &st);
    return st.code[0];
  }
  FakeServer fake_;
  SFQueueFactory old_ = nullptr;
};

}  // namespace

TEST_F(QueueObjects, CreateArgumentsSizesAndFailures) {
  // Sizes of 0 or below become 20971520, and a maximum of 1048577 is cut to 1048576. For
  // "/d/NODE1.SVC" the server gets the base name as queue name and the full path as file. A null
  // admin_init means that the Initialize calls are not compared.
  struct Case {
    const char *what;
    const char *file;
    int32_t index, s1, s2, mx;
    int fail_creation_at;
    int init_fails;  // -1 none, else the object whose Initialize fails
    int32_t code;
    const char *admin_init;
  } cases[] = {
      {"sizes 0 and -5 become the maximum", "NODE1.SVC", 0, 0, -5, 7, -1, -1, -1,
       "admin NODE1.SVC NODE1.SVC 20971520 20971520 7"},
      {"maximum queue file size is capped", "/d/NODE1.SVC", 0, 10, 20, 1048577, -1, -1, -1,
       "admin NODE1.SVC /d/NODE1.SVC 10 20 1048576"},
      {"no name", nullptr, 0, 1, 1, 0, -1, -1, kErrArgument, nullptr},
      {"negative index", "X", -1, 1, 1, 0, -1, -1, kErrArgument, nullptr},
      {"reader not created", "X", 0, 1, 1, 0, 1, -1, kErrQueueObjectNotCreated, nullptr},
      {"writer not initialised", "X", 0, 1, 1, 0, -1, 2, kErrQueueObjectNotInitialised,
       "admin X X 1 1 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetSFQueuesForTest();
    // Assigning a new value keeps the address of fake_, so g_fake stays valid. The reset before it
    // has already removed the queue of the previous row.
    fake_ = FakeServer{};
    fake_.fail_creation_at = c.fail_creation_at;
    if (c.init_fails >= 0) fake_.init_result[c.init_fails] = sfq::SFQ_E_FAIL;
    EXPECT_EQ(create(c.file, c.index, c.s1, c.s2, c.mx), c.code);
    if (c.admin_init) {
      ASSERT_EQ(fake_.init_args.size(), 3u) << "all three are initialised before any result counts";
      EXPECT_EQ(fake_.init_args[0], c.admin_init);
    }
    StatusBlock st;
    // A remove serves as a probe for the record at index 0: it succeeds on a created queue and
    // answers kErrNoQueue where creation failed.
    RemoveSFMessage(0, &st);
    EXPECT_EQ(st.code[0], c.code == -1 ? -1 : kErrNoQueue) << "a failed creation leaves no record";
  }
}

// The name given is compared with the base name of the existing queue, ignoring letter case. A
// path therefore always rebuilds, and the old record is gone before the new objects are made.
TEST_F(QueueObjects, RecreateKeepsSameNameInOtherCaseAndRebuildsForAPath) {
  ASSERT_EQ(create("TAVRO_STORE_NODE1.SVC", 3), -1);
  EXPECT_EQ(fake_.creations, 3);
  ASSERT_EQ(create("tavro_store_node1.svc", 3), -1);
  EXPECT_EQ(fake_.creations, 3) << "same name in other letter case keeps the objects";
  ASSERT_EQ(create("/data/TAVRO_STORE_NODE1.SVC", 3), -1);
  EXPECT_EQ(fake_.creations, 6) << "a name with a directory part never equals the base name";
  fake_.fail_creation_at = 0;
  EXPECT_EQ(create("/data/other", 3), kErrQueueObjectNotCreated);
  StatusBlock st;
  // Index 3 has no queue by now, yet null outputs give kErrArgument: the arguments are checked
  // before the queue is looked up.
  PeekSFMessage(3, nullptr, nullptr, &st);
  EXPECT_EQ(st.code[0], kErrArgument);
  int32_t len = 0;
  std::vector<char> buf(16);
  PeekSFMessage(3, &len, buf.data(), &st);
  EXPECT_EQ(st.code[0], kErrNoQueue)
      << "the removed record is not brought back by a failed creation";
}

TEST_F(QueueObjects, OperationCodes) {
  ASSERT_EQ(create("Q", 1), -1);
  char rec[4] = {1, 2, 3, 4};
  std::vector<char> buf(64);
  int32_t len = 0;
  // The rows run in order against the one queue at index 1. The last row reaches the server again
  // after a successful delete, so DeleteSFQueue must leave the record at its index. An empty call
  // means that the request was turned down before the server was asked, as for a length of
  // 20971521.
  struct Case {
    const char *what;
    int32_t server_result;
    int32_t read_length;
    std::function<void(StatusBlock *)> op;
    int32_t code;
    const char *call;  // the server call made, "" none
  } cases[] = {
      {"append at the maximum", 0, 0,
       [&](StatusBlock *s) { EnqueueSFMessage(1, MAX_SF_MESSAGE_SIZE, rec, s); }, -1,
       "append 20971520"},
      {"append one byte above", 0, 0,
       [&](StatusBlock *s) { EnqueueSFMessage(1, MAX_SF_MESSAGE_SIZE + 1, rec, s); }, kErrQueueRecordTooLong, ""},
      {"append of nothing", 0, 0, [&](StatusBlock *s) { EnqueueSFMessage(1, 0, rec, s); }, kErrArgument, ""},
      {"append to no queue", 0, 0, [&](StatusBlock *s) { EnqueueSFMessage(2, 4, rec, s); }, kErrNoQueue, ""},
      {"append fails", sfq::SFQ_E_DISKFULL, 0, [&](StatusBlock *s) { EnqueueSFMessage(1, 4, rec, s); },
       kErrQueueAppendFailed, "append 4"},
      {"peek of an empty queue", 0, 0, [&](StatusBlock *s) { PeekSFMessage(1, &len, buf.data(), s); },
       -1, "read 20971520"},
      {"peek fails", sfq::SFQ_E_IO, 0, [&](StatusBlock *s) { PeekSFMessage(1, &len, buf.data(), s); },
       kErrQueueReadFailed, "read 20971520"},
      {"peek returns too long", 0, MAX_SF_MESSAGE_SIZE + 1,
       [&](StatusBlock *s) { PeekSFMessage(1, &len, buf.data(), s); }, kErrQueueRecordTooLong, "read 20971520"},
      {"remove fails", sfq::SFQ_E_IO, 0, [&](StatusBlock *s) { RemoveSFMessage(1, s); }, kErrQueueRemoveFailed, "remove"},
      {"remove at a negative index", 0, 0, [&](StatusBlock *s) { RemoveSFMessage(-1, s); }, kErrArgument, ""},
      {"delete", 0, 0, [&](StatusBlock *s) { DeleteSFQueue(1, s); }, -1, "delete"},
      {"delete fails", sfq::SFQ_E_IO, 0, [&](StatusBlock *s) { DeleteSFQueue(1, s); }, kErrQueueDeleteFailed, "delete"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the first recorded call could belong to an earlier row.
    fake_.calls.clear();
    fake_.result = c.server_result;
    fake_.read_length = c.read_length;
    StatusBlock st;
    c.op(&st);
    EXPECT_EQ(st.code[0], c.code);
    if (c.code != -1) {
      EXPECT_EQ(st.facility[0], 13);
    }
    // Only the first call is compared; the conditional yields a std::string, so text is compared
    // and not pointers.
    EXPECT_EQ(fake_.calls.empty() ? "" : fake_.calls[0], c.call);
  }
  fake_.calls.clear();
  EnqueueSFMessage(1, 4, rec, nullptr);
  EXPECT_TRUE(fake_.calls.empty()) << "without a status block nothing happens";
}

// A refused append carries its reason beneath its code, so the store's log
// line of a full disk says the disk is full, and a queue at its own size
// limit is told from a disk that fails every queue.
TEST_F(QueueObjects, ARefusedAppendSaysWhy) {
  ASSERT_EQ(create("Q", 1), -1);
  char rec[4] = {1, 2, 3, 4};
  struct Case {
    int32_t server_result;
    int32_t facility, code;  // the reason's slot; code -1: none
  } cases[] = {
      {sfq::SFQ_E_DISKFULL, 1, ENOSPC},
      {sfq::SFQ_E_IO, 1, EIO},
      {sfq::SFQ_E_QUEUEFULL, TAVRO_FAC_STORE, kErrQueueAtSizeLimit},
      {sfq::SFQ_E_TOOLARGE, TAVRO_FAC_STORE, kErrQueueRecordTooLong},
      {sfq::SFQ_E_FAIL, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.server_result);
    fake_.result = c.server_result;
    StatusBlock st;
    EnqueueSFMessage(1, 4, rec, &st);
    EXPECT_EQ(st.code[0], kErrQueueAppendFailed);
    EXPECT_EQ(st.code[1], c.code);
    if (c.code > 0) {
      EXPECT_EQ(st.facility[1], c.facility);
    }
  }
  fake_.result = 0;
}

// A queue server that throws: each operation fails with its own code, so a
// record that was not appended never reads as queued, and the queue lock is
// free again afterwards.
TEST_F(QueueObjects, ThrowingServerFailsEachOperationWithItsCode) {
  ASSERT_EQ(create("Q", 1), -1);
  char rec[4] = {1, 2, 3, 4};
  std::vector<char> buf(64);
  int32_t len = 0;
  QueueSummary summary;
  struct Case {
    const char *what;
    std::function<void(StatusBlock *)> op;
    int32_t code;
  } cases[] = {
      {"create", [&](StatusBlock *s) { CreateSFQueue("R", 2, 1, 1, 0, "", "", "", s); },
       kErrQueueObjectNotInitialised},
      {"append", [&](StatusBlock *s) { EnqueueSFMessage(1, 4, rec, s); }, kErrQueueAppendFailed},
      {"peek", [&](StatusBlock *s) { PeekSFMessage(1, &len, buf.data(), s); }, kErrQueueReadFailed},
      {"remove", [&](StatusBlock *s) { RemoveSFMessage(1, s); }, kErrQueueRemoveFailed},
      {"delete", [&](StatusBlock *s) { DeleteSFQueue(1, s); }, kErrQueueDeleteFailed},
      {"summary",
       [&](StatusBlock *s) {
         GetSFQueueSummary(1, &summary, s);
       },
       kErrQueueSummaryQuery},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_.throws = true;
    StatusBlock st;
    c.op(&st);
    fake_.throws = false;
    EXPECT_EQ(st.code[0], c.code);
    EXPECT_EQ(st.facility[0], 13);
    // Another thread takes the queue lock within a bounded wait.
    auto locked = std::make_shared<std::atomic<bool>>(false);
    std::thread other([locked] {
      LockSFQueues();
      UnlockSFQueues();
      *locked = true;
    });
    for (int i = 0; i < 500 && !*locked; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*locked) << "the queue lock is still held";
    if (*locked) other.join();
    else other.detach();
  }
  StatusBlock st;
  RemoveSFMessage(2, &st);
  EXPECT_EQ(st.code[0], kErrNoQueue) << "a creation that threw leaves no record";
}

// Every value lands in its named field; each query's failure has its own
// code, and a name or text longer than the callers ever held fails.
TEST_F(QueueObjects, SummaryNamesEveryValueAndReportsEachFailure) {
  ASSERT_EQ(create("Q", 1), -1);
  struct Case {
    const char *what;
    std::string name;
    int fail_count;
    std::string text2;
    int32_t code;
  } cases[] = {
      {"every value", "TAVRO_STORE_NODE1.SVC", 0, "dir", -1},
      {"the longest name", std::string(kQueueSummaryNameMax, 'n'), 0, "dir", -1},
      {"a name one longer", std::string(kQueueSummaryNameMax + 1, 'n'), 0, "dir",
       kErrQueueNameQuery},
      {"countA fails", "Q", 1, "dir", kErrQueueCountAQuery},
      {"countB fails", "Q", 2, "dir", kErrQueueCountBQuery},
      {"countC fails", "Q", 3, "dir", kErrQueueCountCQuery},
      {"the longest text", "Q", 0, std::string(kQueueSummaryTextMax, 'd'), -1},
      {"a text one longer", "Q", 0, std::string(kQueueSummaryTextMax + 1, 'd'),
       kErrQueueSummaryQuery},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_.name = c.name;
    fake_.fail_count = c.fail_count;
    fake_.text2 = c.text2;
    QueueSummary s;
    s.records = 99;  // cleared before the server is asked
    StatusBlock st;
    GetSFQueueSummary(1, &s, &st);
    EXPECT_EQ(st.code[0], c.code);
    if (c.code == -1) {
      EXPECT_EQ(s.name, c.name);
      EXPECT_EQ(s.records, 7);
      EXPECT_EQ(s.refusedAppends, 8);
      EXPECT_EQ(s.damagedStretches, 9);
      EXPECT_EQ(s.mode, QueueMode::kWarning);
      EXPECT_EQ(s.modeText, "normal");
      EXPECT_EQ(s.fillPercent, 11);
      EXPECT_EQ(s.maxSizeMiB, 12);
      EXPECT_EQ(s.segments, 13);
      EXPECT_EQ(s.directory, c.text2);
      EXPECT_EQ(s.syncPolicy, "batched");
      EXPECT_DOUBLE_EQ(s.appendRate, 1.5);
      EXPECT_DOUBLE_EQ(s.removeRate, 2.5);
      EXPECT_DOUBLE_EQ(s.fillRatio, 3.5);
      EXPECT_EQ(s.totalBytes, 3 * 1048576 - 1);
    } else if (c.code == kErrQueueNameQuery) {
      EXPECT_EQ(s.mode, QueueMode::kUnknown) << "outputs cleared before the failure";
      EXPECT_EQ(s.records, 0);
      EXPECT_TRUE(s.name.empty());
    }
  }
  StatusBlock st;
  GetSFQueueSummary(1, nullptr, &st);
  EXPECT_EQ(st.code[0], kErrArgument);
}

TEST(QueueState, EveryRowOfTheStateTable) {
  struct Row {
    int32_t mode, previous;
    float factor;
    int32_t failures;
    int16_t discarding;
    int32_t state;
  } rows[] = {
      // mode 0, 3 failures or fewer
      {0, 1, 0, 0, 0, 4}, {0, 2, 0, 3, 0, 4}, {0, 3, 50, 0, 0, 4},
      {0, 4, 20.0f, 0, 0, 0}, {0, 5, 20.0f, 0, 0, 0}, {0, 6, 19, 3, 0, 0},
      {0, 4, 20.5f, 0, 0, 4}, {0, 5, 20.5f, 0, 0, 4}, {0, 6, 100, 0, 0, 4},
      {0, 0, 99, 0, 0, 0}, {0, 7, 99, 0, 0, 0}, {0, -1, 0, 0, 1, 0},
      // 4 failures or more
      {0, 0, 0, 4, 1, 7}, {1, 0, 0, 4, 1, 7}, {2, 5, 0, 9, 1, 7},
      {0, 0, 0, 4, 0, 1}, {1, 0, 0, 4, 0, 2}, {2, 0, 0, 4, 2, 3},
      // modes 1 and 2, 3 failures or fewer
      {1, 0, 0, 0, 0, 5}, {1, 4, 99, 3, 1, 5}, {2, 0, 0, 0, 0, 6}, {2, 1, 0, 3, 1, 6},
      // unknown modes
      {3, 0, 0, 0, 0, -1}, {-1, 0, 0, 4, 1, -1}, {3, 0, 0, 5, 0, -1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(ComputeSFQueueState(static_cast<QueueMode>(r.mode),
                                  static_cast<QueueState>(r.previous), r.factor, r.failures,
                                  r.discarding),
              static_cast<QueueState>(r.state))
        << r.mode << " " << r.previous << " " << r.factor << " " << r.failures << " " << r.discarding;
}

TEST(QueueFiles, BaseNameAndSavingAPlainFileAside) {
  struct {
    const char *path;
    size_t size;
    const char *want;
  } names[] = {{"/data/TAVRO_STORE_N.S", 64, "TAVRO_STORE_N.S"},
               {"TAVRO_STORE_N.S", 64, "TAVRO_STORE_N.S"},
               {"/data/dir/", 64, ""},
               {"/data/abcdef", 4, "abc"}};
  for (const auto &n : names) {
    char out[64] = "unchanged";
    GetFileBaseName(n.path, out, n.size);
    EXPECT_STREQ(out, n.want) << n.path;
  }
  char out[8] = "keep";
  GetFileBaseName(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "keep");

  TempDir tmp("sfsave");
  ASSERT_TRUE(tmp.Made());
  const std::string root = tmp.Path();
  std::string file = root + "/TAVRO_STORE_N.S";
  { std::ofstream(file) << "old"; }
  StatusBlock st;
  SaveSFQueueFile(file.c_str(), &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_TRUE(std::filesystem::exists(file + ".save"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // A second plain file stays where it is: the ".save" name is taken.
  { std::ofstream(file) << "new"; }
  SaveSFQueueFile(file.c_str(), &st);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  std::ifstream saved(file + ".save");
  std::string text;
  saved >> text;
  EXPECT_EQ(text, "old");
  // A directory is the queue itself and is left alone.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  SaveSFQueueFile(file.c_str(), &st);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  SaveSFQueueFile(nullptr, &st);
  EXPECT_EQ(st.code[0], kErrArgument);
}

// A plain file at the queue's name that cannot be set aside (its ".save"
// name is taken) is a failure with its own code and a log line, and no
// queue is made: neither file changes.
TEST(QueueObjectsReal, APlainFileThatCannotBeSetAsideFailsTheQueue) {
  ResetSFQueuesForTest();
  RegisterQueueCodeTexts();
  TempDir tmp("sfsave");
  ASSERT_TRUE(tmp.Made());
  ScopedEnv env("TAVRO_QUEUE_MIN_FREE_MB", "0");
  const std::string file = tmp / "TAVRO_STORE_N.S";
  { std::ofstream(file) << "new"; }
  { std::ofstream(file + ".save") << "old"; }
  LogCapture log;
  StatusBlock st;
  SaveSFQueueFile(file.c_str(), &st);
  EXPECT_EQ(st.code[0], kErrQueueFileNotSaved);
  CreateSFQueue(file.c_str(), 0, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "", &st);
  EXPECT_EQ(st.code[0], kErrQueueFileNotSaved);
  EXPECT_EQ(log.Count("Cannot set *" + file + "* aside"), 2) << log.All();
  const char record[] = "record";
  EnqueueSFMessage(0, sizeof record, record, &st);
  EXPECT_EQ(st.code[0], kErrNoQueue);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(ReadFile(file + ".save"), "old");
  ResetSFQueuesForTest();
}

TEST(QueueObjectsReal, StoredRecordsGoThroughTheQueueServer) {
  ResetSFQueuesForTest();
  TempDir tmp("sfreal");
  ASSERT_TRUE(tmp.Made());
  const std::string root = tmp.Path();
  ScopedEnv env("TAVRO_QUEUE_MIN_FREE_MB", "0");
  std::string file = root + "/TAVRO_STORE_NODE1.SVC";
  { std::ofstream(file) << "a plain file in the way"; }
  StatusBlock st;
  CreateSFQueue(file.c_str(), 0, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "", &st);
  ASSERT_EQ(st.code[0], -1);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_TRUE(std::filesystem::exists(file + ".save"));
  std::string rec = "\x01\x02\x03\x04 message";
  EnqueueSFMessage(0, static_cast<int32_t>(rec.size()), rec.data(), &st);
  ASSERT_EQ(st.code[0], -1);
  std::vector<char> buf(MAX_SF_MESSAGE_SIZE);
  int32_t len = -1;
  PeekSFMessage(0, &len, buf.data(), &st);
  ASSERT_EQ(st.code[0], -1);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), rec);
  QueueSummary summary;
  GetSFQueueSummary(0, &summary, &st);
  ASSERT_EQ(st.code[0], -1);
  EXPECT_EQ(summary.name, "TAVRO_STORE_NODE1.SVC");
  EXPECT_EQ(summary.records, 1);
  EXPECT_EQ(summary.mode, QueueMode::kNormal);
  EXPECT_EQ(summary.modeText, "normal");
  EXPECT_EQ(summary.totalBytes, static_cast<int64_t>(12 + rec.size()));
  RemoveSFMessage(0, &st);
  PeekSFMessage(0, &len, buf.data(), &st);
  EXPECT_EQ(len, 0);
  ResetSFQueuesForTest();
}

// The monitoring figures of a queue: records, bytes and the store time of
// the oldest record, which moves on as the head is removed.
TEST(QueueObjectsReal, BacklogFollowsTheOldestRecord) {
  ResetSFQueuesForTest();
  TempDir tmp("sfbacklog");
  ASSERT_TRUE(tmp.Made());
  const std::string root = tmp.Path();
  ScopedEnv env("TAVRO_QUEUE_MIN_FREE_MB", "0");
  std::string file = root + "/TAVRO_STORE_NODE1.SVC";
  StatusBlock st;
  SFQueueBacklog backlog;
  EXPECT_FALSE(GetSFQueueBacklog(3, &backlog)) << "no queue at the index";
  CreateSFQueue(file.c_str(), 3, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "", &st);
  ASSERT_EQ(st.code[0], -1);
  ASSERT_TRUE(GetSFQueueBacklog(3, &backlog));
  EXPECT_EQ(backlog.records, 0);
  EXPECT_EQ(backlog.bytes, 0);
  EXPECT_EQ(backlog.oldestStoreTime, 0u);
  // The first record joined by the caller, the second given as the store
  // time and the message where it lies: both are the same stored record.
  const char message[] = "message";
  char record[4 + sizeof message];
  encodeStoredRecord(1000u, message, sizeof message, record);
  EnqueueSFMessage(3, static_cast<int32_t>(sizeof record), record, &st);
  ASSERT_EQ(st.code[0], -1);
  EnqueueStoredRecord(nullptr, 3, 2000u, message, sizeof message, &st);
  ASSERT_EQ(st.code[0], -1);
  ASSERT_TRUE(GetSFQueueBacklog(3, &backlog));
  EXPECT_EQ(backlog.records, 2);
  EXPECT_EQ(backlog.bytes, 2 * static_cast<int64_t>(12 + 4 + sizeof message));
  EXPECT_EQ(backlog.oldestStoreTime, 1000u);
  RemoveSFMessage(3, &st);
  ASSERT_TRUE(GetSFQueueBacklog(3, &backlog));
  EXPECT_EQ(backlog.records, 1);
  EXPECT_EQ(backlog.oldestStoreTime, 2000u);
  std::vector<char> peeked(MAX_SF_MESSAGE_SIZE);
  int32_t length = 0;
  PeekSFMessage(3, &length, peeked.data(), &st);
  encodeStoredRecord(2000u, message, sizeof message, record);
  ASSERT_EQ(length, static_cast<int32_t>(sizeof record));
  EXPECT_EQ(std::memcmp(peeked.data(), record, sizeof record), 0);
  EnqueueStoredRecord(nullptr, 3, 3000u, nullptr, 4, &st);
  EXPECT_EQ(st.code[0], kErrArgument);
  EnqueueStoredRecord(nullptr, 3, 3000u, message, MAX_SF_MESSAGE_SIZE - 3, &st);
  EXPECT_EQ(st.code[0], kErrQueueRecordTooLong);
  RemoveSFMessage(3, &st);
  ASSERT_TRUE(GetSFQueueBacklog(3, &backlog));
  EXPECT_EQ(backlog.oldestStoreTime, 0u);
  EXPECT_FALSE(GetSFQueueBacklog(3, nullptr));
  ResetSFQueuesForTest();
}
