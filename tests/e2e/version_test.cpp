// Every program says which build it is: --version prints the program's
// name, the release version and the commit this build was stamped with.
#include <gtest/gtest.h>

#include <string>

#include "platform/tavro/build_info.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

TEST(ProgramVersion, EveryProgramPrintsVersionAndCommit) {
  std::string commit = TavroCommit();
  EXPECT_FALSE(commit.empty());
  TempDir dir("version_test");
  ASSERT_TRUE(dir.Made());
  for (const char *program : {"store_process", "dlgp_sim", "tavro_client", "sfctl"}) {
    SCOPED_TRACE(program);
    std::string out = dir / (std::string(program) + ".out");
    ChildProcess child;
    ASSERT_TRUE(child.Start(ProgramPath(program), {"--version"}, {}, out));
    EXPECT_EQ(child.WaitExit(), 0);
    EXPECT_EQ(ReadFile(out), TavroVersionLine(program) + "\n");
  }
}
