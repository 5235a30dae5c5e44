// The log file as an operator's tools meet it: logrotate renames it and
// asks for a reopen, and a service manager's journal takes standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Log(const char *text) {
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG("LOGTEST", text, &blk);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    dir_ = tmp_.Path();
    env_.Set("TAVRO_LOG_DIR", dir_);
    tavro_reopen_log();
  }
  // The log goes back where it went before the test, then the folder goes.
  void TearDown() override {
    env_.Restore();
    tavro_reopen_log();
  }
  // The one log file the directory holds besides the rotated ones.
  fs::path LogFile() {
    for (const auto &e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".log") return e.path();
    return {};
  }
  TempDir tmp_{"log_file_test"};
  ScopedEnv env_;
  std::string dir_;
};

TEST_F(LogFileTest, AReopenFollowsARotatedFileWithANewOne) {
  Log("before the rotation");
  fs::path file = LogFile();
  ASSERT_FALSE(file.empty());
  fs::rename(file, file.string() + ".1");
  Log("still into the renamed file");  // logrotate's rename alone changes nothing
  tavro_reopen_log();
  Log("after the reopen");
  std::string rotated = Slurp(file.string() + ".1"), fresh = Slurp(file);
  EXPECT_NE(rotated.find("before the rotation"), std::string::npos) << rotated;
  EXPECT_NE(rotated.find("still into the renamed file"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("after the reopen"), std::string::npos) << rotated;
  EXPECT_NE(fresh.find("after the reopen"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("before"), std::string::npos) << fresh;
}

TEST_F(LogFileTest, TheJournalOnStandardErrorWinsOverTheLogDirectory) {
  struct stat st;
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  // Inherited from a parent whose standard error was another stream, or
  // not a device and inode: the log directory holds.
  for (const std::string &v : {other, std::string("junk"), std::string("")}) {
    env_.Set("JOURNAL_STREAM", v);
    tavro_reopen_log();
    Log("to the file");
    EXPECT_FALSE(LogFile().empty()) << v;
    fs::remove(LogFile());
  }
  env_.Set("JOURNAL_STREAM", mine);
  tavro_reopen_log();
  Log("to the journal");
  EXPECT_TRUE(LogFile().empty()) << "a log file was written beside the journal";
}

}  // namespace
