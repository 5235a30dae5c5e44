// The command line options that leave no trace in the log, the derived
// names, and the collaborative configuration.
#include <fstream>

#include "core/command_line.h"
#include "core_fixture.h"
#include "store/collaborative_config.h"

namespace {

// Runs command line arguments through the same steps each time, upper-casing, defaults, then
// options, and compares the resulting process settings with a table; further tests cover the
// option text, the error texts, the derived service names and the collaborative configuration
// file. Read writes its results into the global gProcess and returns a copy of the five settings
// under test. Defaults must be set before the options are read, since an option that is refused
// leaves its default standing. The collaborative tests write the file first and then call Load,
// which logs a summary line even when there is no file.
struct Options {
  int32_t timeout, noTagInfo, maxTime, maxSize;
  std::string directory;
};

// Takes the arguments by value because it adds a program name in front and hands out pointers into
// the strings. Those pointers are collected only after the insertion, which may move the strings.
Options Read(std::vector<std::string> given) {
  given.insert(given.begin(), "prog");
  std::vector<char *> argv;
  for (std::string &s : given) argv.push_back(s.data());
  std::vector<std::string> upper = UpperCaseArguments(static_cast<int>(argv.size()), argv.data());
  // Skips the program name so that both lists have the service name at index 0 and line up. The
  // original spelling is needed for the directory: /srv/Data must not come back in capitals.
  std::vector<std::string> original(given.begin() + 1, given.end());
  SetDefaultProcessSettings(upper[0].c_str(), "N");
  ReadOptions(upper, original, &gProcess);
  return {gProcess.sendTimeout, gProcess.noTagInfo, gProcess.maxTimeInQueue,
          gProcess.maxQueueFileSize, gProcess.directory};
}

TEST(CommandLine, OptionsTable) {
  // A plain number is multiplied by ten for the timeout: 5 gives 50, and 99999999999 is held at
  // INT32_MAX. A value out of range, such as 8761, or an option without a value leaves the earlier
  // setting, and -3 is taken as the directory.
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{"mysvc", "notaginfo", "5"}, {50, 1, 72, 0, ""}},
      {{"MYSVC", "5", "/srv/Data"}, {30, 0, 72, 0, "/srv/Data"}},
      {{"MYSVC", "/srv/a", "7"}, {70, 0, 72, 0, "/srv/a"}},
      {{"MYSVC", "-maxtimeinqueue", "0"}, {30, 0, 72, 0, ""}},
      {{"MYSVC", "-MAXTIMEINQUEUE", "8760"}, {30, 0, 8760, 0, ""}},
      {{"MYSVC", "-MAXTIMEINQUEUE", "8761"}, {30, 0, 72, 0, ""}},
      {{"MYSVC", "-MAXQUEUEFILESIZE", "1000001"}, {30, 0, 72, 0, ""}},
      {{"MYSVC", "-MAXQUEUEFILESIZE", "1000000"}, {30, 0, 72, 1000000, ""}},
      {{"MYSVC", "-MAXQUEUEFILESIZE", "20", "-MAXQUEUEFILESIZE"}, {30, 0, 72, 20, ""}},
      {{"MYSVC", "-MAXTIMEINQUEUE"}, {30, 0, 72, 0, ""}},
      {{"MYSVC", "INFINITE", "-3"}, {30, 0, 72, 0, "-3"}},
      {{"MYSVC", "99999999999"}, {INT32_MAX, 0, 72, 0, ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options got = Read(c.args);
    EXPECT_EQ(got.timeout, c.want.timeout);
    EXPECT_EQ(got.noTagInfo, c.want.noTagInfo);
    EXPECT_EQ(got.maxTime, c.want.maxTime);
    EXPECT_EQ(got.maxSize, c.want.maxSize);
    EXPECT_EQ(got.directory, c.want.directory);
  }
}

TEST(CommandLine, OptionsTextAndErrors) {
  EXPECT_EQ(OptionsText({"MYSVC", "NOTAGINFO", "5"}), ", OPTIONS:MYSVC, NOTAGINFO, 5");
  // The two long arguments alone make 600 characters, so the text is cut to 511.
  EXPECT_EQ(OptionsText({std::string(300, 'A'), std::string(300, 'B')}).size(), 511u);
  EXPECT_EQ(CommandLineError({}), "\nError: DLGP service name has not been specified");
  // Sixteen letters are one too many; the fifteen below are accepted.
  EXPECT_EQ(CommandLineError({"ABCDEFGHIJKLMNOP"}), "\nError: DLGP service name too long");
  EXPECT_EQ(CommandLineError({"ABCDEFGHIJKLMNO"}), "");
  EXPECT_EQ(CommandLineError({"A/B"}), "\nError: DLGP service name is not valid");
  EXPECT_EQ(CommandLineError({"A", std::string(256, 'X')}),
            "\nError: command line argument too long");
  EXPECT_EQ(CommandLineError({"A", std::string(255, 'X')}), "");
}

TEST(ProcessSettings, DerivedNames) {
  SetDefaultProcessSettings("ABCDEFGHIJKLM", "N1");
  EXPECT_STREQ(gProcess.dlgpService, "ABCDEFGHIJKLM");
  // Thirteen letters and a three-letter suffix would make 16, above the limit of 15, so the first
  // three letters are dropped. Twelve letters, as below, fit whole at exactly 15.
  EXPECT_STREQ(gProcess.storeService, "DEFGHIJKLM_ST");
  EXPECT_STREQ(gProcess.forwardService, "DEFGHIJKLM_FW");
  EXPECT_STREQ(gProcess.scannerService, "DEFGHIJKLM_SC");
  EXPECT_STREQ(gProcess.dlgpAddress.node, "N1");
  SetDefaultProcessSettings("ABCDEFGHIJKL", "N1");
  EXPECT_STREQ(gProcess.storeService, "ABCDEFGHIJKL_ST");
  EXPECT_EQ(gProcess.sendTimeout, 30);
  EXPECT_EQ(gProcess.taskIdentity, kTaskStore);
}

class CollaborativeTest : public CoreTest {
 protected:
  void Write(const std::string &text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Load
    // reads it.
    std::ofstream(dataDir_ + "collaborative.conf") << text;
  }
};

TEST_F(CollaborativeTest, MembersInOrderAndTheirExpansion) {
  Write("NODEB Q\nNODEA P\nNODEC R\nNODEC S\n");
  CollaborativeConfig c;
  c.Load();
  // The names come out sorted, although the file lists NODEB first.
  EXPECT_EQ(c.nodeNames, (std::vector<std::string>{"NODEA", "NODEB", "NODEC"}));
  EXPECT_EQ(c.nodes.at("NODEC"), "S") << "a later entry replaces the partner";
  EXPECT_TRUE(c.IsCollaborativeNode("NODEB"));
  EXPECT_FALSE(c.IsCollaborativeNode("nodeb"));
  EXPECT_EQ(c.ExpandCollaborativeNodes("NODEB"), c.nodeNames);
  EXPECT_EQ(c.ExpandCollaborativeNodes("OTHER"), std::vector<std::string>{"OTHER"});
  // The total counts the four entries read, not the three distinct nodes, since NODEC appears
  // twice.
  EXPECT_EQ(log_.Count("Tavro Collaborative - Collaborative information loaded from "
                       "configuration file. Total Nodes in collaborative are 4, Status:0"),
            1)
      << log_.All();
}

TEST_F(CollaborativeTest, MissingConfigurationIsEmptyAndStillLogged) {
  CollaborativeConfig c;
  c.Load();
  EXPECT_TRUE(c.nodes.empty());
  EXPECT_FALSE(c.IsCollaborativeNode(""));
  EXPECT_EQ(c.ExpandCollaborativeNodes("X"), std::vector<std::string>{"X"});
  std::vector<LogLine> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "DEBUG");
  EXPECT_NE(lines[0].text.find("Total Nodes in collaborative are 0"), std::string::npos);
}

}  // namespace
