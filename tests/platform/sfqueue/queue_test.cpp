/*
 * Exercises the queue through its public interfaces: creation by identifier, order of records,
 * persistence, deletion, and size limits. Where a working queue is needed, a Queue is opened on a
 * folder under the test's temporary root; records go in through its writer, come out through its
 * reader, and the counts are read through its admin. Persistence is checked by closing that Queue
 * and opening a second one on the same folder, so the order append, close, reopen, drain matters
 * there.
 */
#include <sys/stat.h>

#include <fstream>

#include "platform/tavro/settings.h"
#include "tests/platform/sfqueue/queue_fixture.h"

using sfqtest::make_record;
using sfqtest::Queue;
using sfqtest::QueueTest;

// The second row mixes a braced class identifier with a bare interface identifier, and both
// spellings must be accepted. The last two rows tell a known class asked for the wrong interface
// from an unknown class, which have different error codes.
TEST(QueueFactory, MakesEachClassOnlyAsItsOwnInterface) {
  struct Case {
    const char *clsid;
    const char *iid;
    int32_t want;
  } cases[] = {
      {sfq::CLSID_SFQueueAdmin, sfq::IID_ISFQueueAdmin, sfq::SFQ_OK},
      {"{B677A662-18B0-494E-8008-9635606F2F25}", "88F0DC20-8471-42A5-9728-7AA1ABE6BF97", sfq::SFQ_OK},
      {sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, sfq::SFQ_OK},
      {sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, sfq::SFQ_OK},
      {sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueReader, sfq::SFQ_E_NOINTERFACE},
      {"00000000-0000-0000-0000-000000000000", sfq::IID_ISFQueueAdmin, sfq::SFQ_E_NOCLASS},
  };
  for (const Case &c : cases) {
    // Starts non-null so that the null check in the failing cases proves the factory cleared the
    // pointer itself.
    void *obj = reinterpret_cast<void *>(1);
    EXPECT_EQ(sfq::SFQueueCreateInstance(c.clsid, c.iid, &obj), c.want) << c.clsid << " " << c.iid;
    if (c.want == sfq::SFQ_OK) {
      ASSERT_NE(obj, nullptr);
      // The void pointer is read back as the common base, so that base must sit at the address the
      // factory returned and have a virtual destructor.
      delete static_cast<sfq::ISFQueueObject *>(obj);
    } else {
      EXPECT_EQ(obj, nullptr);
    }
  }
}

TEST_F(QueueTest, ObjectsRefuseWorkBeforeInitialize) {
  void *r = nullptr;
  ASSERT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r), 0);
  std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(r));
  char buf[8];
  int32_t len = 0;
  EXPECT_EQ(reader->Read(sizeof buf, buf, &len), sfq::SFQ_E_NOTINIT);
  EXPECT_EQ(reader->Remove(), sfq::SFQ_E_NOTINIT);
  EXPECT_EQ(reader->Initialize("q", "", 1, 1, 0, "", "", "", 0), sfq::SFQ_E_INVALIDARG);
}

TEST_F(QueueTest, RecordsComeBackInOrderAcrossSegmentsAndReopen) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  std::string empty = q.peek();
  EXPECT_EQ(empty, "");
  // The result 1 is not negative, so callers that test for < 0 do not take an empty queue for an
  // error.
  EXPECT_EQ(q.reader->Remove(), 1) << "remove on an empty queue does nothing";
  // 64 KiB segments: 300 records of up to 3000 bytes span many of them,
  // and one 200 KiB record is larger than a segment.
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 300; ++i) {
    // Sizes wrap: i = 81 asks for 2998 bytes, i = 82 for 35. Record 0 asks for 1 byte, which
    // make_record raises to 8, so no record is empty and peek's "" can only mean that nothing was
    // read.
    want.push_back(make_record(i, i == 150 ? 200 * 1024 : 1 + (i * 37) % 3000));
    ASSERT_EQ(q.append(want.back()), 0) << i;
  }
  EXPECT_GT(segments().size(), 5u);
  EXPECT_EQ(q.count(), 300);
  // Reading does not remove; removing goes one record at a time.
  EXPECT_EQ(q.peek(), want[0]);
  EXPECT_EQ(q.peek(), want[0]);
  ASSERT_EQ(q.reader->Remove(), 0);
  ASSERT_EQ(q.reader->Remove(), 0);
  // All three objects must go before the reopen, since objects open on one folder share a queue
  // and the second Queue would not have to load it from disk.
  q.close();

  Queue again;
  ASSERT_EQ(again.open(dir_), 0);
  EXPECT_EQ(again.count(), 298);
  std::vector<std::string> got = again.drain();
  EXPECT_EQ(got, std::vector<std::string>(want.begin() + 2, want.end()));
  EXPECT_EQ(again.count(), 0);
  EXPECT_LE(segments().size(), 1u) << "segments behind the head are deleted";
  EXPECT_EQ(again.damaged(), 0);
}

TEST_F(QueueTest, ObjectsOfOneStoreFileShareTheQueue) {
  Queue a, b;
  ASSERT_EQ(a.open(dir_), 0);
  // With the trailing slash, filename() is empty, so b passes a different name as well as a
  // different spelling of the path. Both must still reach the queue a has open, without a reopen.
  ASSERT_EQ(b.open(dir_ + "/"), 0);
  ASSERT_EQ(a.append("one"), 0);
  EXPECT_EQ(b.peek(), "one");
  EXPECT_EQ(b.count(), 1);
}

TEST_F(QueueTest, DeleteDropsEverythingAndTheQueueStaysUsable) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(q.append(make_record(i, 2000)), 0);
  ASSERT_EQ(q.reader->Delete(), 0);
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.peek(), "");
  // segments() iterates over dir_ and throws if it is missing, so this also requires Delete to
  // leave the folder in place.
  EXPECT_TRUE(segments().empty());
  ASSERT_EQ(q.append("after"), 0);
  q.close();
  Queue again;
  ASSERT_EQ(again.open(dir_), 0);
  EXPECT_EQ(again.drain(), std::vector<std::string>{"after"});
}

TEST_F(QueueTest, PlainFileAtTheNameIsNotTakenOver) {
  { std::ofstream(dir_) << "someone's file"; }
  Queue q;
  EXPECT_LT(q.open(dir_), 0);
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(QueueTest, ReadIntoTooSmallBufferKeepsTheRecordAndTellsItsSize) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  ASSERT_EQ(q.append(std::string(100, 'x')), 0);
  char small[10];
  int32_t len = 0;
  // A failed read still fills in the needed length, so a caller can retry with a larger buffer;
  // the peek below does so with 1 MiB.
  EXPECT_EQ(q.reader->Read(sizeof small, small, &len), sfq::SFQ_E_BUFFER);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(q.peek(), std::string(100, 'x'));
}

// A record given in two parts is the same frame on disk as the record
// given whole (the checksum runs over both parts), under each policy and
// grouped or not; the limit counts the two together.
TEST_F(QueueTest, RecordInPartsIsTheSameFrameAsTheRecordWhole) {
  std::string head = "TIME", body = make_record(7, 16384);
  for (const char *policy : {"batched", "every", "os"})
    for (bool grouped : {false, true}) {
      SCOPED_TRACE(std::string(policy) + (grouped ? " grouped" : ""));
      env_.Set("TAVRO_QUEUE_SYNC", policy);
      // The policy must be reloaded before the queues open. Separate folders per combination keep
      // records of one round out of the next.
      tavro::reload_settings();
      std::string whole_dir = root_ + "/W." + policy + (grouped ? "g" : "");
      std::string parts_dir = root_ + "/P." + policy + (grouped ? "g" : "");
      Queue whole, parts;
      ASSERT_EQ(whole.open(whole_dir), 0);
      ASSERT_EQ(parts.open(parts_dir), 0);
      ASSERT_EQ(whole.append(head + body), 0);
      ASSERT_EQ(whole.append(head), 0);
      ASSERT_EQ(parts.writer->AppendParts(head.data(), 4, body.data(),
                                          static_cast<int32_t>(body.size()), grouped),
                0);
      // A null second part is allowed when its length is 0, and must give the same frame as head
      // appended alone.
      ASSERT_EQ(parts.writer->AppendParts(head.data(), 4, nullptr, 0, grouped), 0);
      ASSERT_EQ(parts.writer->Sync(), 0);
      // Directory order is unspecified, but here it cannot matter: 16 bytes of segment header, a
      // frame of 12 + 16388 and one of 12 + 4 make 16432 bytes, well inside one 64 KiB segment.
      auto bytes = [](const std::string &dir) {
        std::string all;
        for (const auto &e : std::filesystem::directory_iterator(dir))
          if (e.path().extension() == ".seg") {
            std::ifstream f(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
          }
        return all;
      };
      // Compared before the drain, because removing records lets segments be deleted.
      EXPECT_EQ(bytes(parts_dir), bytes(whole_dir));
      EXPECT_EQ(parts.drain(), (std::vector<std::string>{head + body, head}));
    }
  // The loop ends on "os", so the policy is put back before the limit checks.
  env_.Set("TAVRO_QUEUE_SYNC", "batched");
  tavro::reload_settings();
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  // Initializing the open writer again lowers its record limit to 1000 bytes: 500 + 500 just fits,
  // 500 + 501 does not.
  ASSERT_EQ(q.writer->Initialize("q", dir_, 1000, 1000, 0, "", "", "", 0), 0);
  std::string half(500, 'a');
  EXPECT_EQ(q.writer->AppendParts(half.data(), 500, half.data(), 500, false), 0);
  EXPECT_EQ(q.writer->AppendParts(half.data(), 500, half.data(), 501, false), sfq::SFQ_E_TOOLARGE);
  EXPECT_EQ(q.writer->AppendParts(half.data(), 0, half.data(), 5, false), sfq::SFQ_E_INVALIDARG);
  EXPECT_EQ(q.writer->AppendParts(half.data(), 5, nullptr, 5, false), sfq::SFQ_E_INVALIDARG);
  EXPECT_EQ(q.count(), 1);
}

TEST_F(QueueTest, RecordSizeLimitsAreRefusedAndCounted) {
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  ASSERT_EQ(q.writer->Initialize("q", dir_, 1000, 1000, 0, "", "", "", 0), 0);
  EXPECT_EQ(q.writer->Append("x", 0), sfq::SFQ_E_INVALIDARG);
  EXPECT_EQ(q.append(std::string(1000, 'a')), 0);
  EXPECT_EQ(q.append(std::string(1001, 'a')), sfq::SFQ_E_TOOLARGE);
  int32_t refused = 0;
  q.admin->RefusedCount(&refused);
  // Only the 1001-byte record counts as refused; the zero-length append is an invalid argument and
  // leaves this figure alone.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(q.count(), 1);
}

TEST_F(QueueTest, MaximumQueueSizeRefusesUntilRoomIsMadeAndSummaryShowsIt) {
  Queue q;
  ASSERT_EQ(q.open(dir_, 1), 0);  // 1 MiB
  // With the 12-byte frame header each record takes exactly 102400 bytes. Ten take 1024000 of the
  // 1048576 allowed; an eleventh would need 1126400.
  std::string rec(100 * 1024 - 12, 'r');
  int accepted = 0;
  int32_t rc = 0;
  // The bound of 20 ends the loop even if the limit never acts, and rc keeps the code of the
  // append that stopped it.
  for (int i = 0; i < 20 && (rc = q.append(rec)) == 0; ++i) ++accepted;
  EXPECT_EQ(rc, sfq::SFQ_E_QUEUEFULL);
  EXPECT_EQ(accepted, 10);

  int32_t mode = -1, v1 = 0, v2 = 0, v3 = 0;
  std::string t1, t2, t3;
  double f1 = 0, f2 = 0, f3 = 0;
  std::optional<int64_t> total;
  ASSERT_EQ(q.admin->Summary(&mode, &t1, &v1, &v2, &v3, &t2, &t3, &f1, &f2, &f3, &total), 0);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(t1, "full");
  EXPECT_EQ(v2, 1);
  // The total includes frame headers but not the segment headers.
  EXPECT_EQ(total.value_or(-1), 10 * 100 * 1024);
  EXPECT_GT(v1, 95);
  EXPECT_EQ(t3, "batched");

  ASSERT_EQ(q.reader->Remove(), 0);
  // One removal frees 102400 bytes, just what this append needs to bring the queue back to ten
  // records.
  EXPECT_EQ(q.append(rec), 0) << "room was made";
  ASSERT_EQ(q.admin->Summary(&mode, &t1, &v1, &v2, &v3, &t2, &t3, &f1, &f2, &f3, &total), 0);
  EXPECT_EQ(mode, 1) << "no longer full, still above the warning level";
  EXPECT_EQ(q.count(), 10);
}
