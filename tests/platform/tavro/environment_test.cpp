#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Environment, DataDirectoryAtItsOffset) {
  ScopedEnv dir("TAVRO_DATA_DIR", "/var/lib/snf");
  // The 'x' fill makes the zero bytes checked below proof that the call cleared the record.
  std::vector<char> rec(TAVRO_ENV_SIZE, 'x');
  ASSERT_EQ(TAVRO_CLIENT_ENVIRONMENT(rec.data()), 0);
  EXPECT_STREQ(rec.data() + TAVRO_ENV_DATADIR_OFF, "/var/lib/snf/");
  EXPECT_EQ(rec[0], 0);
  EXPECT_EQ(rec[TAVRO_ENV_SIZE - 1], 0);
}

TEST(Environment, TooLongDataDirectoryFails) {
  ScopedEnv dir("TAVRO_DATA_DIR", std::string(1022, 'd'));  // 1023 with the "/"
  std::vector<char> rec(TAVRO_ENV_SIZE);
  EXPECT_EQ(TAVRO_CLIENT_ENVIRONMENT(rec.data()), 0);
  ScopedEnv longer("TAVRO_DATA_DIR", std::string(1023, 'd'));
  EXPECT_NE(TAVRO_CLIENT_ENVIRONMENT(rec.data()), 0);
  EXPECT_NE(TAVRO_CLIENT_ENVIRONMENT(nullptr), 0);
}

TEST(Environment, DeviceFromSettingElseServiceName) {
  char device[32];
  StatusBlock b;
  {
    ScopedEnv d("TAVRO_DEVICE_MYSVC", "PLC7");
    // The variable's name holds the service name in upper case, while the fallback below returns
    // it as given.
    TAVRO_SERVER_GETDEVICE("MySvc", device, &b);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_STREQ(device, "PLC7");
  }
  TAVRO_SERVER_GETDEVICE("MySvc", device, &b);
  EXPECT_STREQ(device, "MySvc");
  // 32 characters leave no room for the terminating null in device, so the call fails and empties
  // the buffer.
  ScopedEnv too_long("TAVRO_DEVICE_MYSVC", std::string(32, 'D'));
  TAVRO_SERVER_GETDEVICE("MySvc", device, &b);
  EXPECT_EQ(b.code[0], TAVRO_E_ARG);
  EXPECT_STREQ(device, "");
}

TEST(Environment, Switches) {
  EXPECT_EQ(GetTavroRegSamViewFlag(), 0);
  EXPECT_EQ(IsMessageSizeCheckEnabled(), 0);
  // The switch is read on each call: setting it after the first call still takes effect.
  ScopedEnv on("TAVRO_MSG_SIZE_CHECK", "1");
  EXPECT_NE(IsMessageSizeCheckEnabled(), 0);
}

class CollabFile : public ::testing::Test {
 protected:
  void write(const std::string &text) {
    FILE *f = std::fopen(path_.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  TempDir tmp_{"tavro_collab"};
  std::string path_ = tmp_ / "collaborative.conf";
  ScopedEnv env_{"TAVRO_COLLAB_FILE", path_};
  CollaborativeInfo info_;
};

TEST_F(CollabFile, PairsCommentsAndBadLines) {
  write("# the collaborative\n\nNODEA   NODEB\n\tNODEB NODEA # partner\nONLYONE\nA B C\n" +
        std::string(32, 'L') + " X\nlast  one");
  TAVRO_COLLAB_LOAD(&info_);
  ASSERT_EQ(info_.count, 3);
  // Three lines are bad: one name, three names, and a name of 32 characters. Status 2 is thus a
  // code for skipped lines, not their number.
  EXPECT_EQ(info_.status, 2);
  EXPECT_STREQ(info_.entry[0].node, "NODEA");
  EXPECT_STREQ(info_.entry[0].partner, "NODEB");
  EXPECT_STREQ(info_.entry[1].node, "NODEB");
  EXPECT_STREQ(info_.entry[2].node, "last");
  EXPECT_STREQ(info_.entry[2].partner, "one");
}

TEST_F(CollabFile, MissingFileAndTooManyEntries) {
  TAVRO_COLLAB_LOAD(&info_);
  EXPECT_EQ(info_.count, 0);
  EXPECT_EQ(info_.status, 1);
  std::string text;
  for (int i = 0; i < 101; ++i) text += "N" + std::to_string(i) + " P\n";
  write(text);
  TAVRO_COLLAB_LOAD(&info_);
  // The first 100 pairs are kept and N100 is dropped. The load after this one must reset both
  // count and status.
  EXPECT_EQ(info_.count, 100);
  EXPECT_EQ(info_.status, 3);
  EXPECT_STREQ(info_.entry[99].node, "N99");
  write("A B\n");
  TAVRO_COLLAB_LOAD(&info_);
  EXPECT_EQ(info_.count, 1);
  EXPECT_EQ(info_.status, 0);
}

}  // namespace
