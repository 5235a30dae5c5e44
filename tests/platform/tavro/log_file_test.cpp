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
    char tmpl[] = "/tmp/log_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TAVRO_LOG_DIR", dir_.c_str(), 1);
    tavro::reload_settings();
    tavro_reopen_log();
  }
  void TearDown() override {
    unsetenv("TAVRO_LOG_DIR");
    unsetenv("JOURNAL_STREAM");
    tavro::reload_settings();
    tavro_reopen_log();
    fs::remove_all(dir_);
  }
  // The one log file the directory holds besides the rotated ones.
  fs::path LogFile() {
    for (const auto &e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".log") return e.path();
    return {};
  }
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
    setenv("JOURNAL_STREAM", v.c_str(), 1);
    tavro_reopen_log();
    Log("to the file");
    EXPECT_FALSE(LogFile().empty()) << v;
    fs::remove(LogFile());
  }
  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  tavro_reopen_log();
  Log("to the journal");
  EXPECT_TRUE(LogFile().empty()) << "a log file was written beside the journal";
}

}  // namespace
