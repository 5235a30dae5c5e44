// Several processes on one data directory: opens with one lock name take
// turns, and a saving process killed at any moment leaves list files that
// load whole.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>

#include "lists/file_access.h"
#include "lists/list_files.h"
#include "lists/unsol_list.h"
#include "list_file_fixture.h"
#include "tests/support/child_process.h"

namespace {

class ListProcessTest : public listtest::ScratchDir {};

void bumpCounter(const std::string &counter, int times) {
  for (int i = 0; i < times; i++) {
    StatusBlock st;
    int32_t fd = tavro_s_file_open(counter.c_str(), kFileReadWrite, &st);
    if (fd < 0) _exit(2);
    uint32_t v = 0;
    tavro_s_file_read(fd, &v, 4, &st);
    v++;
    lseek(fd, 0, SEEK_SET);
    tavro_s_file_write(fd, &v, 4, &st);
    tavro_s_file_close(fd, &st);
  }
}

TEST_F(ListProcessTest, ProcessesOpeningFilesOfOneLockNameTakeTurns) {
  std::string counter = path("counter.PLK");
  WriteFile(counter, std::string(4, '\0'));
  auto bump = [&] {
    bumpCounter(counter, 300);
    return 0;
  };
  ChildProcess others[2];
  for (ChildProcess &other : others) ASSERT_TRUE(other.Fork(bump));
  bumpCounter(counter, 300);
  for (ChildProcess &other : others) EXPECT_EQ(other.WaitExit(std::chrono::seconds(60)), 0);
  std::string bytes = ReadFile(counter);
  uint32_t v = 0;
  memcpy(&v, bytes.data(), 4);
  EXPECT_EQ(v, 900u);
}

// Content k: k + 2 entries whose list ids carry k.
void fill(int k, UnsolListTable *t) {
  clearUnsolList(t);
  t->count = k + 2;
  for (int i = 0; i < k + 2; i++) {
    t->entries[i].inUse = 1;
    t->entries[i].listId = 100 * k + i;
  }
}

TEST_F(ListProcessTest, AKilledSaveNeverLeavesAFileThatFailsToLoad) {
  ServiceAddress dlgp = MakeAddress("node1", "MYSVC");
  std::string name = unsolListFileName(&dlgp);
  std::mt19937 random(12345);
  for (int kill_ = 0; kill_ < 8; kill_++) {
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    ChildProcess saver;
    ASSERT_TRUE(saver.Fork([&] {
      close(up[0]);
      auto t = std::make_unique<UnsolListTable>();
      for (int n = 0; n < 100000; n++) {
        fill(n % 2 ? 40 : 1, t.get());
        StatusBlock st;
        saveUnsolList(t.get(), name.c_str(), &st);
        char c = tavro_failed(&st) ? 'f' : 's';
        if (write(up[1], &c, 1) != 1) return 1;
      }
      return 0;
    }));
    close(up[1]);
    int saves = 1 + static_cast<int>(random() % 20);
    char c = 0;
    for (int i = 0; i < saves; i++) {
      ASSERT_EQ(read(up[0], &c, 1), 1);
      ASSERT_EQ(c, 's');
    }
    // The kill comes at a random moment, somewhere inside a later save: the
    // wait is what is tested, not a wait for something.
    usleep(static_cast<useconds_t>(random() % 3000));
    saver.Signal(SIGKILL);
    // The pipe holds fewer than its 100000 saves: it cannot have ended.
    ASSERT_EQ(saver.WaitExit(), 128 + SIGKILL);
    close(up[0]);

    auto loaded = std::make_unique<UnsolListTable>();
    StatusBlock st;
    loadUnsolList(loaded.get(), name.c_str(), &st);
    ASSERT_LE(st.code[0], 0) << "after kill " << kill_;
    int k = loaded->count == 42 ? 40 : 1;
    ASSERT_EQ(loaded->count, k + 2);
    for (int i = 0; i < k + 2; i++) EXPECT_EQ(loaded->entries[i].listId, 100 * k + i);
  }
}

}  // namespace
