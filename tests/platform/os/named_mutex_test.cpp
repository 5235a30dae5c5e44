// Named mutexes between threads and processes: nested locking by the
// owner, other names never held up, and a holder that dies lets go.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>

#include "platform/os/named_mutex.h"
#include "platform/tavro/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// Points TAVRO_RUN_DIR into a temporary directory, so lock files of a test stay apart from those
// of the machine. Members are destroyed in reverse order: env_ goes before tmp_ deletes the
// directory.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    dir = tmp_.Path();
    env_.Set("TAVRO_RUN_DIR", dir + "/run");
  }
  NamedMutex *open(const std::string &name) {
    StatusBlock st;
    NamedMutex *m = OpenNamedMutex(name.c_str(), &st);
    EXPECT_NE(m, nullptr) << st.code[0];
    return m;
  }
  TempDir tmp_{"nm"};
  ScopedEnv env_;
  std::string dir;
};

// The lock belongs to a thread, so the owner trying again would succeed and prove nothing.
// launch::async forces a new thread, get() waits for its answer, and a lock it gained is given
// back.
bool freeForAnotherThread(NamedMutex *m) {
  return std::async(std::launch::async, [m] {
           StatusBlock st;
           if (!TryLockNamedMutex(m, &st)) return false;
           UnlockNamedMutex(m);
           return true;
         }).get();
}

// A child that takes the mutex, says so on a pipe, and holds it until the
// parent writes a byte (or kills it). True once it holds the mutex.
bool holdInChild(ChildProcess *child, const std::string &name, int *toChild, int *fromChild) {
  // down carries the parent's byte to the child, up the child's byte to the parent.
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return false;
  // The exit codes 2, 3 and 4 tell which step failed; 0 means the mutex was taken and released in
  // the normal way.
  bool started = child->Fork([&] {
    StatusBlock st;
    NamedMutex *m = OpenNamedMutex(name.c_str(), &st);
    if (m == nullptr) return 2;
    LockNamedMutex(m, &st);
    char c = 'h';
    if (write(up[1], &c, 1) != 1) return 3;
    if (read(down[0], &c, 1) < 0) return 4;
    UnlockNamedMutex(m);
    return 0;
  });
  close(down[0]);
  // Without this the parent would keep a write end open itself, and its read below would hang
  // instead of ending if the child died before reporting.
  close(up[1]);
  *toChild = down[1];
  *fromChild = up[0];
  char c;
  // Waits for the child's byte, so the caller's next try cannot come before the child holds the
  // mutex.
  return started && read(up[0], &c, 1) == 1;
}

TEST_F(NamedMutexTest, TheOwnerMayLockAgainAndEachLockNeedsItsUnlock) {
  NamedMutex *m = open("NEST");
  EXPECT_EQ(m, open("NEST"));  // one object per name
  StatusBlock st;
  LockNamedMutex(m, &st);
  // The second lock by the same thread: two are now held, so the first unlock must still keep
  // other threads out.
  EXPECT_EQ(TryLockNamedMutex(m, &st), 1);
  EXPECT_FALSE(freeForAnotherThread(m));
  UnlockNamedMutex(m);
  EXPECT_FALSE(freeForAnotherThread(m));
  UnlockNamedMutex(m);
  EXPECT_TRUE(freeForAnotherThread(m));
  UnlockNamedMutex(m);  // not held: nothing changes
  EXPECT_TRUE(freeForAnotherThread(m));
}

TEST_F(NamedMutexTest, ProcessesTakeTurnsAndOtherNamesGoOn) {
  NamedMutex *a = open("SHARED");
  NamedMutex *b = open("OTHER");
  int toChild = -1, fromChild = -1;
  ChildProcess holder;
  ASSERT_TRUE(holdInChild(&holder, "SHARED", &toChild, &fromChild));
  StatusBlock st;
  EXPECT_EQ(TryLockNamedMutex(a, &st), 0);
  // A mutex held elsewhere is an answer, not an error: the call returns 0 and the status stays at
  // -1, as after a successful lock.
  EXPECT_EQ(st.code[0], -1);
  EXPECT_EQ(TryLockNamedMutex(b, &st), 1);
  UnlockNamedMutex(b);
  char c = 'g';
  ASSERT_EQ(write(toChild, &c, 1), 1);
  int status = holder.WaitExit();
  ASSERT_NE(status, -1) << "the child did not end";
  EXPECT_EQ(status, 0);
  LockNamedMutex(a, &st);  // the child has let go
  EXPECT_EQ(st.code[0], -1);
  UnlockNamedMutex(a);
  close(toChild);
  close(fromChild);
}

TEST_F(NamedMutexTest, AKilledHolderReleasesTheMutex) {
  NamedMutex *a = open("KILLED");
  int toChild = -1, fromChild = -1;
  ChildProcess holder;
  ASSERT_TRUE(holdInChild(&holder, "KILLED", &toChild, &fromChild));
  StatusBlock st;
  EXPECT_EQ(TryLockNamedMutex(a, &st), 0);
  holder.Signal(SIGKILL);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. Waiting first
  // matters, since the lock is let go when the process ends, not when the signal is sent. The
  // child got no byte, so it did not unlock by itself.
  ASSERT_EQ(holder.WaitExit(), 128 + SIGKILL) << "the holder waits for a byte until killed";
  EXPECT_EQ(TryLockNamedMutex(a, &st), 1);
  UnlockNamedMutex(a);
  close(toChild);
  close(fromChild);
}

TEST_F(NamedMutexTest, LockFileNamesEscapeEverythingButPlainCharacters) {
  EXPECT_EQ(NamedMutexPath("MY_SVC-1"), dir + "/run/MY_SVC-1.lock");
  // '.' is 0x2E and '/' is 0x2F, so the name becomes one file name inside the run directory
  // instead of a path out of it.
  EXPECT_EQ(NamedMutexPath("../a/b"), dir + "/run/%2E%2E%2Fa%2Fb.lock");
  StatusBlock st;
  EXPECT_NE(OpenNamedMutex("../x", &st), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir + "/run/%2E%2E%2Fx.lock"));
  EXPECT_EQ(OpenNamedMutex(nullptr, &st), nullptr);
  EXPECT_EQ(st.facility[0], TAVRO_FAC_SYSTEM) << "the platform reports the errno alone";
  EXPECT_EQ(st.code[0], EINVAL);
  EXPECT_EQ(st.code[1], -1);
}

}  // namespace
