#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>

#include "tests/platform/sfqueue/queue_fixture.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_for.h"

using sfqtest::make_record;
using sfqtest::Queue;
using sfqtest::QueueTest;

namespace {

void patch(const std::string &path, off_t off, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void flip(const std::string &path, off_t off) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, off), 1);
  c = static_cast<char>(c ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &c, 1, off), 1);
  ::close(fd);
}

off_t size_of(const std::string &path) { return static_cast<off_t>(std::filesystem::file_size(path)); }

// Segment header 16 bytes, frame header 12: record i of 1000 bytes starts
// at 16 + i * 1012.
constexpr off_t frame_at(int i) { return 16 + i * 1012; }

}  // namespace

TEST_F(QueueTest, TornTailIsCutLoggedAndAppendsGoOn) {
  {
    Queue q;
    ASSERT_EQ(q.open(dir_), 0);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(q.append(make_record(i, 1000)), 0);
  }
  std::string seg = segments().back();
  off_t whole = size_of(seg);
  // The first 40 bytes of a sixth frame: what a crash mid-write leaves.
  std::string torn = "SFQR";
  torn += std::string("\xe8\x03\x00\x00", 4) + std::string(32, 'x');
  patch(seg, whole, torn);

  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  EXPECT_EQ(q.count(), 5);
  EXPECT_EQ(q.damaged(), 1);
  EXPECT_EQ(size_of(seg), whole);
  EXPECT_TRUE(logged("torn or damaged tail")) << "the cut is logged";
  ASSERT_EQ(q.append(make_record(5, 1000)), 0);
  std::vector<std::string> got = q.drain();
  ASSERT_EQ(got.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], make_record(i, 1000)) << i;
}

TEST_F(QueueTest, DamagedFramesAreSkippedCountedAndNeverReturned) {
  struct Case {
    const char *what;
    int segment;  // 0 the oldest, -1 the newest
    off_t offset; // within the segment
    std::vector<uint32_t> lost;
  } cases[] = {
      {"payload byte, newest segment", -1, frame_at(3) + 500, {3}},
      {"length field, newest segment", -1, frame_at(3) + 5, {3}},
      {"payload byte, older segment", 0, frame_at(2) + 12, {2}},
      {"checksum, older segment", 0, frame_at(0) + 9, {0}},
      {"magic of two neighbours, older segment", 0, frame_at(4), {4}},
  };
  // Drained one at a time and through a read-ahead window: the cursor
  // skips what the head skips.
  for (size_t window : {size_t{0}, size_t{8}})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE("window " + std::to_string(window));
    std::filesystem::remove_all(dir_);
    // 60 records of 1000 bytes: 64 records fill a 64 KiB segment, so the
    // queue has two segments, the first sealed.
    {
      Queue q;
      ASSERT_EQ(q.open(dir_), 0);
      for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(q.append(make_record(i, 1000)), 0);
    }
    std::vector<std::string> segs = segments();
    ASSERT_EQ(segs.size(), 2u);
    std::string seg = c.segment < 0 ? segs.back() : segs.front();
    flip(seg, c.offset);
    if (std::string(c.what).find("two") != std::string::npos) flip(seg, frame_at(5));
    uint32_t base = c.segment < 0 ? 64 : 0;

    Queue q;
    ASSERT_EQ(q.open(dir_), 0);
    std::vector<std::string> got = q.drain_ahead(window);
    std::vector<std::string> want;
    for (uint32_t i = 0; i < 100; ++i) {
      bool lost = false;
      for (uint32_t l : c.lost) lost |= (i == base + l);
      if (std::string(c.what).find("two") != std::string::npos) lost |= (i == base + 5);
      if (!lost) want.push_back(make_record(i, 1000));
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_GE(q.damaged(), 1);
    EXPECT_EQ(q.count(), 0) << "the count follows what was skipped";
    EXPECT_TRUE(logged("damaged"));
    q.close();
    log_.Clear();
  }
}

TEST_F(QueueTest, UnreadableSegmentIsSetAsideAndTheRestIsServed) {
  {
    Queue q;
    ASSERT_EQ(q.open(dir_), 0);
    for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(q.append(make_record(i, 1000)), 0);
  }
  std::vector<std::string> segs = segments();
  ASSERT_EQ(segs.size(), 4u);
  patch(segs[1], 0, "garbage!garbage!");
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  EXPECT_TRUE(std::filesystem::exists(segs[1] + ".bad"));
  EXPECT_TRUE(logged("renamed to"));
  std::vector<std::string> got = q.drain();
  ASSERT_EQ(got.size(), 200u - 64u);
  EXPECT_EQ(got.front(), make_record(0, 1000));
  EXPECT_EQ(got[64], make_record(128, 1000));
  ASSERT_EQ(q.append("new"), 0);
  EXPECT_EQ(q.drain(), std::vector<std::string>{"new"});
}

TEST_F(QueueTest, DamagedHeadFileReadsFromTheOldestRecordAgain) {
  {
    Queue q;
    ASSERT_EQ(q.open(dir_), 0);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(q.append(make_record(i, 100)), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(q.reader->Remove(), 0);
  }
  {
    Queue q;
    ASSERT_EQ(q.open(dir_), 0);
    EXPECT_EQ(q.peek(), make_record(4, 100)) << "the head survives a reopen";
  }
  patch(dir_ + "/head", 0, std::string(1024, '\0'));
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  EXPECT_TRUE(logged("head file damaged"));
  EXPECT_EQ(q.count(), 10) << "removal is at-least-once: nothing is lost";
  EXPECT_EQ(q.peek(), make_record(0, 100));
}

// The process may write files only up to a size limit, as a full disk
// would stop it: appends are refused, nothing stored is damaged, and once
// the room is back appends work again.
TEST_F(QueueTest, FullDiskRefusesAppendsAndKeepsWhatIsStored) {
  env_.Set("TAVRO_QUEUE_SEGMENT_KB", "1024");
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*prev)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 300 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  int accepted = 0;
  int32_t rc = 0;
  for (uint32_t i = 0; i < 100 && (rc = q.append(make_record(i, 7000))) == 0; ++i) ++accepted;
  EXPECT_EQ(rc, sfq::SFQ_E_DISKFULL);
  EXPECT_EQ(accepted, 43);  // 43 frames of 7012 bytes fit under 300 KiB
  EXPECT_EQ(q.append(make_record(999, 7000)), sfq::SFQ_E_DISKFULL) << "still full";
  off_t stored = size_of(segments().back());
  EXPECT_EQ(stored, 16 + 43 * 7012) << "no partial frame is left behind";
  int32_t refused = 0;
  q.admin->RefusedCount(&refused);
  EXPECT_EQ(refused, 2);

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, prev);
  EXPECT_EQ(q.append(make_record(43, 7000)), 0) << "room is back";
  q.close();
  Queue again;
  ASSERT_EQ(again.open(dir_), 0);
  std::vector<std::string> got = again.drain();
  ASSERT_EQ(got.size(), 44u);
  for (uint32_t i = 0; i < 44; ++i) EXPECT_EQ(got[i], make_record(i, 7000)) << i;
}

TEST_F(QueueTest, MinimumFreeSpaceRefusesAppends) {
  env_.Set("TAVRO_QUEUE_MIN_FREE_MB", "1000000000");
  Queue q;
  ASSERT_EQ(q.open(dir_), 0);
  EXPECT_EQ(q.append("x"), sfq::SFQ_E_DISKFULL);
  EXPECT_EQ(q.count(), 0);
}

// Kills the writer tool at random moments while it appends and removes;
// after each kill every acknowledged record must still be there, once and
// in order (bench/queue_faults.sh does the same 500 times and more).
TEST_F(QueueTest, KilledWriterLosesNothingAcknowledged) {
  std::string tool = ProgramPath("sfqueue_crash");
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  std::string log = root_ + "/side.log";
  std::mt19937 rng(12345);
  const char *policies[] = {"every", "batched", "os"};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::string> sync = {{"TAVRO_QUEUE_SYNC", policies[round % 3]}};
    ChildProcess writer;
    ASSERT_TRUE(writer.Start(tool, {"write", "--dir", dir_, "--log", log, "--seed",
                                    std::to_string(round + 1)},
                             sync));
    // Once the writer is at work (a bounded wait: a slow start only moves
    // the kill later), kill it at a random moment. The moment is what is
    // tested: the sleep waits for nothing.
    WaitFor([&] {
      std::error_code ec;
      return std::filesystem::file_size(log, ec) > static_cast<uintmax_t>(round) * 64 && !ec;
    }, std::chrono::seconds(5));
    ::usleep(5000 + rng() % 150000);
    writer.Signal(SIGKILL);
    int status = writer.WaitExit();
    ASSERT_EQ(status, 128 + SIGKILL) << "the writer ended before the kill: " << status;
    ChildProcess check;
    ASSERT_TRUE(check.Start(tool, {"check", "--quiet", "--dir", dir_, "--log", log}, sync));
    EXPECT_EQ(check.WaitExit(std::chrono::seconds(60)), 0) << tool << " check";
  }
  std::ifstream in(log);
  std::string line;
  int acked = 0;
  while (std::getline(in, line)) acked += line.rfind("A ", 0) == 0;
  EXPECT_GT(acked, 6) << "the writer made progress";
}
