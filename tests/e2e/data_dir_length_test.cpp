// The length of the data directory around its limit: every directory that
// store_process starts with also saves its lists and loads them again, and
// one too long for the longest name a save writes (the temporary name of
// the store list file, "<dir>.new~TAVRO_STORE_LIST.<service>") is refused
// at start-up, before anything is registered, loaded or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lists/file_access.h"
#include "tests/e2e/client_fixture.h"

namespace {

namespace fs = std::filesystem;

class DataDirLengthTest : public GatewayTest {
 protected:
  // A directory of exactly length characters, "/" at its end included.
  std::string DirOfLength(size_t length) {
    std::string base = dir_ + "d";
    EXPECT_LT(base.size() + 2, length);
    std::string dir = base + std::string(length - base.size() - 1, 'x') + "/";
    fs::create_directories(dir);
    return dir;
  }
  std::string LogFile() { return ReadFile(dir_ + StoreService() + ".log"); }
};

TEST_F(DataDirLengthTest, EveryDirectoryThatStartsAlsoSavesAndLoads) {
  dlgp_ = "EF" + std::to_string(getpid() % 100000);
  // The longest name a save writes is the directory, the temporary mark,
  // "TAVRO_STORE_LIST." and the service; the file layer opens up to
  // kFileNameMaxLength characters.
  const size_t limit = kFileNameMaxLength - std::string(".new~TAVRO_STORE_LIST.").size() - dlgp_.size();
  const struct {
    size_t length;
    bool starts;
  } rows[] = {
      {limit - 1, true},
      {limit, true},
      {limit + 1, false},
      {limit + 5, false},  // loads alone would pass up to here
      {limit + 6, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE("data directory of " + std::to_string(r.length) + " characters (limit " +
                 std::to_string(limit) + ")");
    std::string data = DirOfLength(r.length);
    ASSERT_EQ(data.size(), r.length);
    env_["TAVRO_DATA_DIR"] = data;
    size_t from = LogFile().size();
    auto logged = [&](const std::string &part) {
      return LogFile().find(part, from) != std::string::npos;
    };
    if (!r.starts) {
      ASSERT_TRUE(store_.Start(ProgramPath("store_process"), {dlgp_}, env_,
                               dir_ + "refused" + std::to_string(r.length) + ".out"));
      EXPECT_EQ(store_.WaitExit(), 1);
      std::string console = store_.Output();
      EXPECT_NE(console.find("Error: data directory too long: the list saves write " + data +
                             ".new~TAVRO_"),
                std::string::npos)
          << console;
      EXPECT_NE(console.find("the data directory has " + std::to_string(r.length) +
                             " characters, at most " + std::to_string(limit) + " would do"),
                std::string::npos)
          << console;
      EXPECT_TRUE(fs::is_empty(data)) << "nothing written";
      EXPECT_FALSE(logged("Started")) << StoreLog();
      continue;
    }
    ASSERT_TRUE(StartGateway());
    ASSERT_EQ(Client({"get", dlgp_, "--list-id", "1", "--frequency", "5", "--tag", "CNT.A",
                      "--reply-service", "RX_A", "--from", "CLI", "--timeout", "10"}),
              0);
    std::string storeList = data + "TAVRO_STORE_LIST." + dlgp_;
    EXPECT_TRUE(WaitFor([&] { return fs::exists(storeList); })) << StoreLog();
    EXPECT_TRUE(fs::exists(data + "TAVRO_SCAN_LIST." + dlgp_));
    store_.Signal(SIGTERM);
    EXPECT_EQ(store_.WaitExit(), 0);
    ASSERT_TRUE(StartStore());
    EXPECT_TRUE(WaitFor([&] { return logged("task loaded store list from file " + storeList); }))
        << StoreLog();
    EXPECT_TRUE(logged("task loaded scan list from file " + data));
    EXPECT_FALSE(logged("error=13156")) << StoreLog();
    store_.Signal(SIGTERM);
    EXPECT_EQ(store_.WaitExit(), 0);
    gateway_.Signal(SIGTERM);
    EXPECT_EQ(gateway_.WaitExit(), 0);
  }
}

}  // namespace
