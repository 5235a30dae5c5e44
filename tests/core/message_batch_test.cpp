// The main loop's batches under queue_sync every, with replies sent on a
// stream of the in-process transport: every acknowledged reply was synced
// first, with one sync per batch; a reply whose append fails is refused
// and comes again, in order; a burst of GETs saves the scan list once.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process_counters.h"
#include "core/message_batch.h"
#include "core_fixture.h"
#include "forward/destination_counters.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "lists/list_files.h"
#include "lists/list_saves.h"
#include "platform/sfqueue/sfqueue.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "queues/stored_record.h"
#include "store/reply_buffer.h"
#include "tests/support/reply_fixture.h"
#include "tests/support/wait_for.h"

namespace {

// What the store queues were asked to do, in order, and the sender's view
// of its stream at each sync.
struct QueueEvents {
  std::vector<uint32_t> appended;  // transaction numbers of the records taken
  std::vector<uint64_t> ackedAtSync;
  int failNextAppendOf = 0;  // a transaction number whose next append fails
  int32_t failWith = sfq::SFQ_E_IO;  // with this result
  TavroStream *stream = nullptr;
} gEvents;

uint64_t ackedNow() {
  uint64_t acked = 0;
  StatusBlock blk;
  TAVRO_STREAM_POLL(gEvents.stream, 0, &acked, nullptr, nullptr, &blk);
  return acked;
}

// The real writer, watched.
class WatchedWriter : public sfq::ISFQueueWriter {
 public:
  explicit WatchedWriter(sfq::ISFQueueWriter *real) : real_(real) {}
  int32_t Initialize(const std::string &a, const std::string &b, int32_t c, int32_t d, int32_t e,
                     const std::string &f, const std::string &g, const std::string &h,
                     int32_t i) override {
    return real_->Initialize(a, b, c, d, e, f, g, h, i);
  }
  int32_t Append(const void *record, int32_t length) override {
    return watch(record, length, false);
  }
  int32_t AppendGrouped(const void *record, int32_t length) override {
    return watch(record, length, true);
  }
  int32_t Sync() override {
    gEvents.ackedAtSync.push_back(ackedNow());
    return real_->Sync();
  }

 private:
  int32_t watch(const void *record, int32_t length, bool grouped) {
    const char *message = static_cast<const char *>(record) + kStoredRecordMessageOffset;
    uint32_t transnum = TAVRO_SERVER_TRANSNUM(message);
    if (gEvents.failNextAppendOf != 0 && transnum == static_cast<uint32_t>(gEvents.failNextAppendOf)) {
      gEvents.failNextAppendOf = 0;
      return gEvents.failWith;
    }
    int32_t rc = grouped ? real_->AppendGrouped(record, length) : real_->Append(record, length);
    if (rc >= 0) gEvents.appended.push_back(transnum);
    return rc;
  }
  std::unique_ptr<sfq::ISFQueueWriter> real_;
};

int32_t watchingFactory(std::string_view clsid, std::string_view iid, void **object) {
  int32_t rc = sfq::SFQueueCreateInstance(clsid, iid, object);
  if (rc >= 0 && iid == sfq::IID_ISFQueueWriter)
    *object = static_cast<sfq::ISFQueueWriter *>(
        new WatchedWriter(static_cast<sfq::ISFQueueWriter *>(*object)));
  return rc;
}

class MessageBatchTest : public CoreTest {
 protected:
  void SetUp() override {
    env_.Set("TAVRO_QUEUE_SYNC", "every");
    // Batches end by their count or when nothing waits, never by the clock
    // of a slow build.
    env_.Set("TAVRO_STORE_BATCH_MS", "600000");
    CoreTest::SetUp();
    gEvents = QueueEvents{};
    InitForwardRegistry();
    ResetSFQueuesForTest();
    old_ = SetSFQueueFactory(&watchingFactory);
    StatusBlock blk;
    InitSFQueues(&blk);
    clearStoreList(&gStoreList);
    ClearReplyBuffers();
    TAVRO_SERVER_DEFER_ACK(1, &blk);
    ASSERT_LE(blk.code[0], 0);
    // The request the replies answer.
    RequestSpec get;
    char *request = BuildGet(get);
    ASSERT_NE(request, nullptr);
    tavro_test_inject(request);
    TAVRO_SERVER_FREEMSG(request);
    ASSERT_TRUE(RunMainLoopPass());
    ASSERT_EQ(ScanEntries(), 1) << log_.All();
    TAVRO_STREAM_OPEN(&gProcess.storeAddress, 64, 50, &gEvents.stream, &blk);
    ASSERT_LE(blk.code[0], 0);
  }

  void TearDown() override {
    StatusBlock blk;
    if (gEvents.stream) TAVRO_STREAM_CLOSE(gEvents.stream, &blk);
    gEvents.stream = nullptr;
    for (char *m : replies_) TAVRO_SERVER_FREEMSG(m);
    StopForwardThreads();
    ClearReplyBuffers();
    SetSFQueueFactory(old_);
    ResetSFQueuesForTest();
    clearStoreList(&gStoreList);
    CoreTest::TearDown();
  }

  // n GET replies to list 7 of kClient, each with a transaction number of its own.
  void BuildReplies(int n) {
    for (int i = 0; i < n; ++i) {
      char *m = storetest::buildReply(TAVRO_TT_GET, 7, {storetest::i32("T000001", i)}, kClient,
                                      gProcess.storeAddress);
      ASSERT_NE(m, nullptr);
      replies_.push_back(m);
      numbers_.push_back(TAVRO_SERVER_TRANSNUM(m));
    }
  }

  // Sends replies_[from..] on the stream.
  void SendFrom(size_t from) {
    for (size_t i = from; i < replies_.size(); ++i) {
      uint64_t seq = 0;
      StatusBlock blk;
      TAVRO_STREAM_SEND(gEvents.stream, replies_[i], &seq, &blk);
      ASSERT_LE(blk.code[0], 0) << "reply " << i << " not sent";
      ASSERT_EQ(seq, i + 1);
    }
  }

  // Runs passes until the sender has seen every reply acknowledged.
  bool PassUntilAcked(uint64_t n) {
    return WaitFor([&] {
      RunMainLoopPass();
      return ackedNow() >= n;
    });
  }

  std::vector<char *> replies_;
  std::vector<uint32_t> numbers_;
  SFQueueFactory old_ = nullptr;
};

TEST_F(MessageBatchTest, AcknowledgedRepliesWereSyncedFirstOnceForTheBatch) {
  BuildReplies(20);
  SendFrom(0);
  ASSERT_TRUE(PassUntilAcked(20)) << log_.All();
  EXPECT_EQ(gEvents.appended, numbers_);
  ASSERT_EQ(gEvents.ackedAtSync.size(), 1u) << "one batch, one queue, one sync";
  EXPECT_EQ(gEvents.ackedAtSync[0], 0u) << "acknowledged before the sync";
}

// The batches split where the setting says; every batch syncs before it
// acknowledges, and the replies reach the queue in the order they were sent.
TEST_F(MessageBatchTest, OrderAndSyncHoldAcrossBatches) {
  env_.Set("TAVRO_STORE_BATCH_MESSAGES", "4");
  BuildReplies(10);
  SendFrom(0);
  ASSERT_TRUE(PassUntilAcked(10)) << log_.All();
  EXPECT_EQ(gEvents.appended, numbers_);
  // Acknowledgements reach the sender a moment after the batch: at each
  // sync no more than the batches before it may have been acknowledged.
  ASSERT_EQ(gEvents.ackedAtSync.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_LE(gEvents.ackedAtSync[i], 4 * i) << "sync " << i;
}

// The sixth reply finds its queue at its size limit: it is lost for that
// destination alone, so the batch goes on, and every reply, the dropped
// one too, is acknowledged after the one sync; nothing is refused.
TEST_F(MessageBatchTest, ReplyDroppedForItsDestinationDoesNotEndTheBatch) {
  BuildReplies(10);
  gEvents.failNextAppendOf = static_cast<int>(numbers_[5]);
  gEvents.failWith = sfq::SFQ_E_QUEUEFULL;
  SendFrom(0);
  ASSERT_TRUE(PassUntilAcked(10)) << log_.All();
  uint64_t acked = 0, failed = 0;
  int32_t why = 0;
  StatusBlock blk;
  TAVRO_STREAM_POLL(gEvents.stream, 0, &acked, &failed, &why, &blk);
  EXPECT_EQ(failed, 0u);
  std::vector<uint32_t> expected = numbers_;
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(gEvents.appended, expected);
  EXPECT_EQ(gEvents.ackedAtSync, (std::vector<uint64_t>{0})) << "one batch, one sync";
  EXPECT_EQ(log_.Count("dropped a reply for node:"), 1) << log_.All();
  EXPECT_EQ(DestinationCountersOf(0)->dropped.load(), 1u);
}

// The sixth append fails: the five before it are synced and acknowledged,
// the sixth is refused, and the ones behind it are not handed out before
// the sender has gone back and sent it again.
TEST_F(MessageBatchTest, FailedAppendIsRefusedAndComesAgainInOrder) {
  BuildReplies(10);
  gEvents.failNextAppendOf = static_cast<int>(numbers_[5]);
  SendFrom(0);
  uint64_t acked = 0, failedFrom = 0;
  int32_t code = 0;
  ASSERT_TRUE(WaitFor([&] {
    RunMainLoopPass();
    uint64_t failed = 0;
    int32_t why = 0;
    StatusBlock blk;
    TAVRO_STREAM_POLL(gEvents.stream, 0, &acked, &failed, &why, &blk);
    if (failed != 0) failedFrom = failed, code = why;
    return failedFrom != 0 && acked >= 5;
  })) << log_.All();
  EXPECT_EQ(acked, 5u);
  EXPECT_EQ(failedFrom, 6u);
  EXPECT_EQ(code, TAVRO_E_REFUSED);
  EXPECT_EQ(gEvents.ackedAtSync, (std::vector<uint64_t>{0}));
  // Nothing behind the refused reply is taken meanwhile.
  ASSERT_TRUE(RunMainLoopPass());
  EXPECT_EQ(gEvents.appended, std::vector<uint32_t>(numbers_.begin(), numbers_.begin() + 5));

  StatusBlock blk;
  TAVRO_STREAM_RESET(gEvents.stream, 6, &blk);
  ASSERT_LE(blk.code[0], 0);
  SendFrom(5);
  ASSERT_TRUE(PassUntilAcked(10)) << log_.All();
  EXPECT_EQ(gEvents.appended, numbers_) << "each reply stored once, in order";
}

// A burst of GET requests in one batch saves the scan list once, and the
// file then holds every one of them.
TEST_F(MessageBatchTest, BurstOfGetsSavesTheScanListOnce) {
  const int kGets = 200;
  for (int i = 0; i < kGets; ++i) {
    RequestSpec get;
    get.listId = 100 + i;
    char *request = BuildGet(get);
    ASSERT_NE(request, nullptr);
    tavro_test_inject(request);
    TAVRO_SERVER_FREEMSG(request);
  }
  ListSaveCounts before = ListSavesDone();
  char *first = nullptr;
  StatusBlock blk;
  ASSERT_GT(TAVRO_SERVER_RECEIVE(0, &first, &blk), 0);
  BatchFigures f = HandleMessageBatch(first);
  EXPECT_EQ(f.handled, kGets);
  EXPECT_EQ(ListSavesDone().scan - before.scan, 1);
  EXPECT_EQ(ScanEntries(), kGets + 1);
  auto scan = std::make_unique<ScanListTable>();
  auto filters = std::make_unique<ChangeFilterTable>();
  loadScanList(scan.get(), filters.get(), scanListFileName(&gProcess.dlgpAddress), 0, &blk);
  ASSERT_LE(blk.code[0], 0) << "scan list file not loaded";
  int32_t inFile = 0;
  for (int32_t i = 0; i < scan->count; ++i) {
    inFile += scan->entries[i].inUse == 1;
    std::free(scan->entries[i].requestCopy);
    clearChangeFilter(&filters->filters[i]);
  }
  EXPECT_EQ(inFile, kGets + 1);
}

// Replies that give the store list three new destinations in one batch
// save it once, at the end of the batch, with all three in it.
TEST_F(MessageBatchTest, NewDestinationsOfABatchSaveTheStoreListOnce) {
  for (int i = 0; i < 3; ++i) {
    RequestSpec get;
    get.listId = 21 + i;
    get.replyDest = MakeAddress("CLIENTNODE", ("R" + std::to_string(i)).c_str());
    char *request = BuildGet(get);
    ASSERT_NE(request, nullptr);
    tavro_test_inject(request);
    TAVRO_SERVER_FREEMSG(request);
    ASSERT_TRUE(RunMainLoopPass());
  }
  ASSERT_EQ(ScanEntries(), 4) << log_.All();
  for (int i = 0; i < 3; ++i) {
    char *m = storetest::buildReply(TAVRO_TT_GET, 21 + i, {storetest::i32("T000001", i)},
                                    kClient, gProcess.storeAddress);
    ASSERT_NE(m, nullptr);
    tavro_test_inject(m);
    TAVRO_SERVER_FREEMSG(m);
  }
  uint64_t before = gProcessCounters.listSaves.load();
  char *first = nullptr;
  StatusBlock blk;
  ASSERT_GT(TAVRO_SERVER_RECEIVE(0, &first, &blk), 0);
  BatchFigures f = HandleMessageBatch(first);
  EXPECT_EQ(f.handled, 3);
  EXPECT_EQ(f.refused, 0);
  EXPECT_EQ(gProcessCounters.listSaves.load() - before, 1u);
  EXPECT_EQ(gStoreList.count, 3);
  auto saved = std::make_unique<StoreListTable>();
  loadStoreList(saved.get(), storeListFileName(&gProcess.dlgpAddress), &blk);
  ASSERT_LE(blk.code[0], 0) << "store list file not loaded";
  EXPECT_EQ(saved->count, 3);
}

// A store list that cannot be saved leaves the new destinations of the
// batch unknown after a restart: the batch is refused from the reply that
// made the first of them, and what came before it is acknowledged.
TEST_F(MessageBatchTest, AStoreListNotSavedRefusesFromTheFirstNewDestination) {
  RequestSpec get;
  get.listId = 31;
  get.replyDest = MakeAddress("CLIENTNODE", "NEWDEST");
  char *request = BuildGet(get);
  ASSERT_NE(request, nullptr);
  tavro_test_inject(request);
  TAVRO_SERVER_FREEMSG(request);
  ASSERT_TRUE(RunMainLoopPass());
  // Replies for the known destination (list 7, whose entry a first reply
  // makes now), then one for a new destination, then one more.
  BuildReplies(1);
  tavro_test_inject(replies_[0]);
  char *first = nullptr;
  StatusBlock blk;
  ASSERT_GT(TAVRO_SERVER_RECEIVE(0, &first, &blk), 0);
  ASSERT_EQ(HandleMessageBatch(first).refused, 0);
  // The list file's name is now taken by a folder that is not empty: no
  // save can replace it.
  std::string listFile = storeListFileName(&gProcess.dlgpAddress);
  std::filesystem::remove(listFile);
  std::filesystem::create_directories(listFile + "/keep");
  std::vector<int32_t> lists = {7, 31, 7};
  for (int32_t list : lists) {
    char *m = storetest::buildReply(TAVRO_TT_GET, list, {storetest::i32("T000001", 1)}, kClient,
                                    gProcess.storeAddress);
    ASSERT_NE(m, nullptr);
    tavro_test_inject(m);
    TAVRO_SERVER_FREEMSG(m);
  }
  ASSERT_GT(TAVRO_SERVER_RECEIVE(0, &first, &blk), 0);
  BatchFigures f = HandleMessageBatch(first);
  EXPECT_EQ(f.handled, 3);
  EXPECT_EQ(f.refused, 2) << log_.All();
  EXPECT_TRUE(log_.Has("the store list was not saved")) << log_.All();
  std::filesystem::remove_all(listFile);
}

}  // namespace
