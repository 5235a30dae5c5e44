// The file access layer: exact reads and writes, the codes of each
// failure, the lock held from open to close, and the table limits.
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "lists/file_access.h"
#include "lists/list_codes.h"
#include "platform/os/named_mutex.h"
#include "list_file_fixture.h"

namespace {

// Exercises the open, read, write, close and delete calls of the file layer on files in a scratch
// directory. Opening a file also takes a named lock, whose name is the part of the file name after
// the dot, and closing it gives the lock back; lockIsFree looks at that lock from another thread.
// On success the first status code is -1. On failure it is the layer's own code, followed by the
// errno where the system reported one.
class FileAccessTest : public listtest::ScratchDir {};

// Whether another thread could take the named mutex right now.
bool lockIsFree(const std::string &lockName) {
  // The attempt is made on a thread of its own, because one made by the holder would not show what
  // other threads meet. get() waits for the answer.
  return std::async(std::launch::async, [&] {
           StatusBlock st;
           NamedMutex *m = OpenNamedMutex(lockName.c_str(), &st);
           // A mutex that cannot be opened also counts as not free.
           if (m == nullptr || !TryLockNamedMutex(m, &st)) return false;
           // The probe must let go again, or it would itself hold up the next open.
           UnlockNamedMutex(m);
           return true;
         }).get();
}

TEST_F(FileAccessTest, MissingFileIsRefusedAndLeavesTheLockFree) {
  StatusBlock st;
  EXPECT_EQ(tavro_s_file_open(path("absent.LKA").c_str(), kFileReadOnly, &st), -1);
  EXPECT_EQ(st.facility[0], 13);
  EXPECT_EQ(st.code[0], kErrFileMissing);
  // No system error goes with this code, so the second place stays at -1.
  EXPECT_EQ(st.code[1], -1);
  EXPECT_TRUE(lockIsFree("LKA"));
  // The status block may be null; the return value still tells of the failure.
  EXPECT_EQ(tavro_s_file_open(path("x.LKA").c_str(), kFileReadOnly, nullptr), -1);
}

// The named mutex reports the errno alone; the layer loads its own code
// on top, as for every other failure it reports with an errno.
TEST_F(FileAccessTest, ALockFileThatCannotBeMadeIsTheLayersLockFailure) {
  WriteFile(path("plain"), "x");
  env.Set("TAVRO_RUN_DIR", path("plain/run"));  // under a file: no directory
  WriteFile(path("data.LKZ"), "x");
  StatusBlock st;
  EXPECT_EQ(tavro_s_file_open(path("data.LKZ").c_str(), kFileReadOnly, &st), -1);
  EXPECT_EQ(st.facility[0], TAVRO_FAC_STORE);
  EXPECT_EQ(st.code[0], kErrFileLockFailed);
  EXPECT_EQ(st.facility[1], TAVRO_FAC_SYSTEM);
  EXPECT_EQ(st.code[1], ENOTDIR);
  EXPECT_EQ(st.code[2], -1);
}

TEST_F(FileAccessTest, TheLockIsHeldFromOpenToClose) {
  WriteFile(path("data.LKB"), "0123456789");
  StatusBlock st;
  int32_t fd = tavro_s_file_open(path("data.LKB").c_str(), kFileReadOnly, &st);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(lockIsFree("LKB"));
  // Holding LKB does not affect a lock of another name.
  EXPECT_TRUE(lockIsFree("LKC"));
  tavro_s_file_close(fd, &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_TRUE(lockIsFree("LKB"));

  // No "." in the name: the whole name is the lock name.
  std::string whole = path("nodot");
  WriteFile(whole, "x");
  fd = tavro_s_file_open(whole.c_str(), kFileReadOnly, &st);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(lockIsFree(whole));
  tavro_s_file_close(fd, &st);
  EXPECT_TRUE(lockIsFree(whole));
}

TEST_F(FileAccessTest, ReadsAndWritesMoveExactlyTheCountOrFail) {
  WriteFile(path("ten.LKD"), "0123456789");
  StatusBlock st;
  int32_t fd = tavro_s_file_open(path("ten.LKD").c_str(), kFileReadWrite, &st);
  ASSERT_GE(fd, 0);
  char buf[16] = {0};
  // Twelve bytes are asked for and ten exist: the call returns the ten it moved but still reports
  // a failure, so a caller must look at the status as well as the count.
  EXPECT_EQ(tavro_s_file_read(fd, buf, 12, &st), 10);
  EXPECT_EQ(st.code[0], kErrFileReadFailed);
  EXPECT_EQ(st.facility[1], TAVRO_FAC_SYSTEM);
  EXPECT_EQ(tavro_s_file_read(fd, buf, 0, &st), 0);
  EXPECT_EQ(st.code[0], -1);
  // The short read left the position at 10, so "ab" is appended and the file ends up as
  // "0123456789ab".
  EXPECT_EQ(tavro_s_file_write(fd, "ab", 2, &st), 2);
  EXPECT_EQ(st.code[0], -1);

  tavro_s_file_read(-3, buf, 1, &st);
  EXPECT_EQ(st.code[0], kErrFileReadBadFd);
  tavro_s_file_read(fd, nullptr, 1, &st);
  EXPECT_EQ(st.code[0], kErrFileReadNoBuffer);
  tavro_s_file_write(-3, buf, 1, &st);
  EXPECT_EQ(st.code[0], kErrFileWriteBadFd);
  tavro_s_file_write(fd, nullptr, 1, &st);
  EXPECT_EQ(st.code[0], kErrFileWriteNoBuffer);
  tavro_s_file_close(fd, &st);
  EXPECT_EQ(ReadFile(path("ten.LKD")), "0123456789ab");

  // This descriptor is opened without the layer and for reading only, so the write gets EBADF from
  // the system.
  int ro = open(path("ten.LKD").c_str(), O_RDONLY);
  EXPECT_EQ(tavro_s_file_write(ro, "x", 1, &st), 0);
  EXPECT_EQ(st.code[0], kErrFileWriteFailed);
  EXPECT_EQ(st.facility[1], TAVRO_FAC_SYSTEM);
  EXPECT_EQ(st.code[1], EBADF);
  close(ro);
}

TEST_F(FileAccessTest, CreatingAFileWritesOneDebugLine) {
  std::string name = path("new.LKE");
  StatusBlock st;
  int32_t fd = tavro_s_file_open(name.c_str(), kFileReadWrite | kFileCreate, &st);
  ASSERT_GE(fd, 0);
  tavro_s_file_close(fd, &st);
  std::string line = "[tavro_s_file_open] [In tavro_s_file_open. Opened file fh=[" +
                     std::to_string(fd) + "],[" + name + "]]";
  std::vector<std::string> debug = log.Texts("KDBG");
  EXPECT_EQ(std::count(debug.begin(), debug.end(), line), 1);
  int32_t again = tavro_s_file_open(name.c_str(), kFileReadWrite | kFileCreate, &st);
  // The system hands out the lowest free descriptor, so the file gets the same number as before.
  // As it already exists, kFileCreate adds no second line.
  EXPECT_EQ(again, fd);
  tavro_s_file_close(again, &st);
  EXPECT_EQ(log.Count("In tavro_s_file_open. Opened file"), 1);
  fd = tavro_s_file_open(name.c_str(), kFileReadOnly, &st);  // reads write no line
  tavro_s_file_close(fd, &st);
  EXPECT_EQ(log.Count("In tavro_s_file_open. Opened file"), 1);
}

TEST_F(FileAccessTest, AFailedCloseStillReleasesTheLock) {
  WriteFile(path("c.LKF"), "x");
  StatusBlock st;
  int32_t fd = tavro_s_file_open(path("c.LKF").c_str(), kFileReadOnly, &st);
  ASSERT_GE(fd, 0);
  close(fd);  // the descriptor goes behind the layer's back
  tavro_s_file_close(fd, &st);
  EXPECT_EQ(st.code[0], kErrFileCloseFailed);
  EXPECT_EQ(st.code[1], EBADF);
  // If the failed close kept the lock, the next open of an LKF file would wait for it.
  EXPECT_TRUE(lockIsFree("LKF"));
  // Closing -1, the result of a failed open, does nothing and counts as success.
  tavro_s_file_close(-1, &st);
  EXPECT_EQ(st.code[0], -1);
}

TEST_F(FileAccessTest, DeleteIgnoresAMissingFileAndReportsOtherFailures) {
  StatusBlock st;
  tavro_s_file_delete(path("gone.LKG").c_str(), &st);
  EXPECT_EQ(st.code[0], -1);
  // A directory is there but cannot be deleted as a file, which makes it a failure other than a
  // missing file.
  std::filesystem::create_directory(path("adir.LKG"));
  tavro_s_file_delete(path("adir.LKG").c_str(), &st);
  EXPECT_EQ(st.code[0], kErrFileDeleteFailed);
  WriteFile(path("f.LKG"), "x");
  tavro_s_file_delete(path("f.LKG").c_str(), &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_FALSE(std::filesystem::exists(path("f.LKG")));
}

TEST_F(FileAccessTest, LongNamesAreRefused) {
  StatusBlock st;
  // Neither file in this test exists, yet the code is not kErrFileMissing: the lengths are checked
  // before the file is looked for.
  std::string longName = path(std::string(170, 'n') + ".LKH");
  EXPECT_EQ(tavro_s_file_open(longName.c_str(), kFileReadOnly, &st), -1);
  EXPECT_EQ(st.code[0], kErrFileNameTooLong);
  // Here it is the lock name that is too long: 32 characters are already refused.
  std::string longLock = path("f." + std::string(32, 'L'));
  EXPECT_EQ(tavro_s_file_open(longLock.c_str(), kFileReadOnly, &st), -1);
  EXPECT_EQ(st.code[0], kErrFileNameTooLong);

}

// The process's store queues hold descriptors of their own, so a list file
// often gets one far above 31: it is served like any other, and its close
// releases the lock.
TEST_F(FileAccessTest, HighDescriptorsAreServedAndTheirCloseReleasesTheLock) {
  StatusBlock st;
  WriteFile(path("h.LKH"), "xyz");
  std::vector<int> spare;
  // Each open takes the lowest free descriptor, so after 40 of them the next number is at least
  // 40.
  for (int i = 0; i < 40; i++) spare.push_back(open("/dev/null", O_RDONLY));
  int32_t fd = tavro_s_file_open(path("h.LKH").c_str(), kFileReadOnly, &st);
  ASSERT_GT(fd, 31);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_FALSE(lockIsFree("LKH"));
  char buf[3];
  EXPECT_EQ(tavro_s_file_read(fd, buf, 3, &st), 3);
  tavro_s_file_close(fd, &st);
  EXPECT_EQ(st.code[0], -1);
  EXPECT_TRUE(lockIsFree("LKH"));
  for (int d : spare) close(d);
}

TEST_F(FileAccessTest, TheLockTableHoldsThirtyTwoNames) {
  // In a fresh child: the table is the process's and never shrinks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StatusBlock st;
        int opened = 0;
        int32_t refused = 0;
        for (int i = 0; i < 40 && refused == 0; i++) {
          std::string name = path("t.N" + std::to_string(i));
          WriteFile(name, "x");
          int32_t fd = tavro_s_file_open(name.c_str(), kFileReadOnly, &st);
          if (fd >= 0) {
            opened++;
            tavro_s_file_close(fd, &st);
          } else {
            refused = st.code[0];
          }
        }
        // This process had used no lock names before the loop.
        fprintf(stderr, "opened=%d refused=%d\n", opened, refused);
        // The child ran SetUp and made a folder of its own; _exit skips
        // the TearDown that would remove it.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        _exit(opened == 32 && refused == kErrFileTooManyLocks ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileAccessTest, ThreadsWithOneLockNameTakeTurnsAndOthersGoOn) {
  std::string counter = path("count.LKI");
  // Four zero bytes are the counter's starting value of 0.
  WriteFile(counter, std::string(4, '\0'));
  auto bump = [&](int times) {
    for (int i = 0; i < times; i++) {
      StatusBlock st;
      int32_t fd = tavro_s_file_open(counter.c_str(), kFileReadWrite, &st);
      // A failed open ends this thread's work early, and the total then falls short of 600.
      if (fd < 0) return;
      uint32_t v = 0;
      tavro_s_file_read(fd, &v, 4, &st);
      // Invites the other thread to run between the read and the write. Without the lock both
      // could read the same value, and one increment would be lost.
      std::this_thread::yield();
      v++;
      // The read moved the position to 4; without going back, the write would add bytes instead of
      // replacing the counter.
      lseek(fd, 0, SEEK_SET);
      tavro_s_file_write(fd, &v, 4, &st);
      tavro_s_file_close(fd, &st);
    }
  };
  std::thread a(bump, 300), b(bump, 300);
  a.join();
  b.join();
  uint32_t v = 0;
  std::string bytes = ReadFile(counter);
  memcpy(&v, bytes.data(), 4);
  // Two threads of 300 rounds each: any lost increment would give less.
  EXPECT_EQ(v, 600u);

  // Holding one lock name does not hold up a file of another.
  StatusBlock st;
  int32_t held = tavro_s_file_open(counter.c_str(), kFileReadOnly, &st);
  ASSERT_GE(held, 0);
  WriteFile(path("other.LKJ"), "x");
  // Opens a file with the lock name LKJ on another thread while this one still holds LKI.
  auto other = std::async(std::launch::async, [&] {
    StatusBlock s;
    int32_t fd = tavro_s_file_open(path("other.LKJ").c_str(), kFileReadOnly, &s);
    tavro_s_file_close(fd, &s);
    return fd >= 0;
  });
  // The time limit turns an open that is held up into a failed check, before get() is called.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  tavro_s_file_close(held, &st);
}

}  // namespace
