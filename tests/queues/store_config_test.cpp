#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "queues/queue_codes.h"
#include "queues/store_config.h"
#include "queues/store_config_testing.h"
#include "tests/support/addresses.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

class StoreConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    root_ = tmp_.Path();
    file_ = root_ + "/registry.ini";
    env_.Set("TAVRO_REGISTRY_FILE", file_);
    ServiceAddress dlgp = MakeAddress("HOST1", "MYSVC");
    SetStoreConfigDlgpAddress(&dlgp);
    ResetStoreConfigCache();
    log_.Clear();
  }
  void write(const std::string &text) { std::ofstream(file_) << text; }
  // The kernel debug lines written since the last Clear.
  std::vector<std::string> debugLines() const { return log_.Texts("KDBG"); }

  TempDir tmp_{"storecfg"};
  ScopedEnv env_;
  std::string root_, file_;
  LogCapture log_;
};

const char kKey[] = "[Software\\Quarvex\\TAVRO\\TAVRO_SCANNER_MYSVC_CFG\\";

}  // namespace

TEST_F(StoreConfig, LookupsOfTheRegistryValues) {
  struct Case {
    const char *what;
    std::string registry;  // "" no file at all
    const char *node;
    // A value that is absent or unusable comes back as -1, and a code of -1 stands for no error.
    // Size is read first and decides about period: MaxPeriod=7 alone gives -1 and -1, and
    // MaxSize=lots leaves period at -1 although 3 is there, while MaxSize=9 survives a bad
    // MaxPeriod.
    int32_t size, period, result, code;
    const char *line;  // part of the one diagnostic line, "" none
  } cases[] = {
      {"no registry file", "", "NODE1", -1, -1, 1, -1, ""},
      {"no key for the DLGP service", "[Software\\Quarvex\\TAVRO\\TAVRO_SCANNER_OTHER_CFG\\NODE1]\nMaxSize=5\n",
       "NODE1", -1, -1, 1, -1, ""},
      {"MaxSize without MaxPeriod", std::string(kKey) + "NODE1]\nMaxSize=100\n", "NODE1", 100, -1, 1, -1, ""},
      {"MaxPeriod without MaxSize", std::string(kKey) + "NODE1]\nMaxPeriod=7\n", "NODE1", -1, -1, 1, -1, ""},
      {"both, node in other case", std::string(kKey) + "NODE2]\nMaxSize=1\n" + kKey +
                                       "NODE1]\nmaxsize=0x10\nMaxPeriod=72\n",
       "node1", 16, 72, 1, -1, ""},
      {"no subkey for the client", std::string(kKey) + "NODE2]\nMaxSize=1\n", "NODE1", -1, -1, 1, -1, ""},
      {"MaxSize not a number", std::string(kKey) + "NODE1]\nMaxSize=lots\nMaxPeriod=3\n", "NODE1", -1, -1, 0,
       kErrStoreConfigMaxSize,
       "[ReadRegSnfCfg] [Querying value=[Software\\Quarvex\\TAVRO\\TAVRO_SCANNER_MYSVC_CFG\\MaxSize], "
       "assuming = [-1],\nerror=22: Invalid argument]"},
      {"MaxPeriod not a number", std::string(kKey) + "NODE1]\nMaxSize=9\nMaxPeriod=x\n", "NODE1", 9, -1, 0,
       kErrStoreConfigMaxPeriod, "\\MaxPeriod], assuming = [-1],\nerror=22"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file_);
    if (!c.registry.empty()) write(c.registry);
    log_.Clear();
    int32_t size = 0, period = 0;
    StatusBlock st;
    EXPECT_EQ(ReadRegSnfCfg(c.node, &size, &period, &st), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(period, c.period);
    EXPECT_EQ(st.code[0], c.code);
    std::vector<std::string> lines = debugLines();
    if (*c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(StoreConfig, BadDlgpAddressIsReportedAndAssumesNothing) {
  SetStoreConfigDlgpAddress(nullptr);
  int32_t size = 0, period = 0;
  StatusBlock st;
  EXPECT_EQ(ReadRegSnfCfg("NODE1", &size, &period, &st), 0);
  EXPECT_EQ(st.code[0], kErrStoreConfigNoDlgpAddress);
  EXPECT_EQ(st.code[1], kErrBadDlgpName);
  std::vector<std::string> lines = debugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ReadRegSnfCfg] [Bad DLGP name, could not retrieve store file config in registry, "
            "assumed Max Size=[-1], Max Period=[-1] for client node=[NODE1]]");
}

// The cache holds one client, keyed by node name without regard to case or service. NODE1 is read
// as 100 and 5, and node1 still gets those after the file says 111 and 6; asking for NODE2
// replaces it, so the next NODE1 call reads 111.
TEST_F(StoreConfig, CacheServesTheSameClientInAnyCase) {
  write(std::string(kKey) + "NODE1]\nMaxSize=100\nMaxPeriod=5\n" + kKey + "NODE2]\nMaxSize=200\n");
  ServiceAddress n1 = MakeAddress("NODE1", "CLIENT"), n1lower = MakeAddress("node1", "OTHER");
  ServiceAddress n2 = MakeAddress("NODE2", "CLIENT");
  EXPECT_EQ(GetClientMaxSize(&n1), 100);
  // The registry changes; the cached client does not see it.
  write(std::string(kKey) + "NODE1]\nMaxSize=111\nMaxPeriod=6\n" + kKey + "NODE2]\nMaxSize=222\n");
  EXPECT_EQ(GetClientMaxPeriod(&n1lower), 5);
  EXPECT_EQ(GetClientMaxSize(&n1lower), 100);
  EXPECT_EQ(GetClientMaxSize(&n2), 222);
  EXPECT_EQ(GetClientMaxPeriod(&n2), -1);
  EXPECT_EQ(GetClientMaxSize(&n1), 111) << "another client in between: read again";
  EXPECT_EQ(GetClientMaxPeriod(&n1), 6);
}

// Code 0 adds no error part, and with no text either there is nothing to write. Code 2 has a
// system message; 99999 has none, so the line takes the fallback form, whose own error is 22.
TEST(RegistryError, LineForms) {
  struct Case {
    const char *text;
    int32_t code;
    const char *line;  // nullptr: nothing written
  } cases[] = {
      {"plain", 0, "[F] [plain]"},
      {nullptr, 0, nullptr},
      {"t", 2, "[F] [t,\nerror=2: No such file or directory]"},
      {nullptr, 2, "[F] [error=2: No such file or directory]"},
      {"t", 99999, "[F] [t\nWNT Unknown Error=99999, FormatMessage error=22]"},
      {nullptr, 99999, "[F] [\nWNT Unknown Error=99999, FormatMessage error=22]"},
  };
  LogCapture log;
  for (const Case &c : cases) {
    log.Clear();
    LogRegistryError("F", c.text, c.code);
    std::vector<std::string> lines = log.Texts("KDBG");
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(Registry, KeysSubkeysAndValues) {
  TempDir tmp("registry");
  ASSERT_TRUE(tmp.Made());
  const std::string root = tmp.Path();
  std::string file = root + "/r.ini";
  std::ofstream(file) << "; comment\n[A\\B\\C]\nX = 5\nBig=4294967295\n[a\\b\\D]\n[A\\E\\F]\nY=-3\n";
  ScopedEnv env("TAVRO_REGISTRY_FILE", file);
  RegistryKey a, b, c;
  ASSERT_EQ(RegistryOpenKey(nullptr, "A", &a), 0) << "a section implies the keys above it";
  uint32_t n = 0;
  ASSERT_EQ(RegistrySubkeyCount(a, &n), 0);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(RegistryOpenKey(&a, "b", &b), 0);
  ASSERT_EQ(RegistrySubkeyCount(b, &n), 0);
  EXPECT_EQ(n, 2u);
  std::string name;
  EXPECT_EQ(RegistryEnumSubkey(b, 0, &name), 0);
  EXPECT_EQ(name, "C");
  EXPECT_EQ(RegistryEnumSubkey(b, 1, &name), 0);
  EXPECT_EQ(name, "D");
  EXPECT_EQ(RegistryEnumSubkey(b, 2, &name), 2);
  ASSERT_EQ(RegistryOpenKey(&b, "c", &c), 0);
  int32_t v = 0;
  EXPECT_EQ(RegistryQueryInt32(c, "x", &v), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(RegistryQueryInt32(c, "Big", &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(RegistryQueryInt32(c, "missing", &v), 2);
  EXPECT_EQ(RegistryOpenKey(&b, "nothere", &c), 2);
  EXPECT_EQ(RegistryOpenKey(nullptr, "Z", &c), 2);
  env.Set("TAVRO_REGISTRY_FILE", root + "/none.ini");
  EXPECT_EQ(RegistryOpenKey(nullptr, "A", &c), 2);
}
