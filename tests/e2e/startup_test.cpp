// store_process's command line and start-up, run as a program: console
// errors and exit codes, derived names, options, the INFINITE hold, the
// lists it starts from, and what it tells a service manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/store_list_file.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;

enum class End { kByItself, kSigterm, kHoldThenRelease };

struct Row {
  const char *name;
  std::vector<std::string> args;  // "{DIR}" is the row's directory
  bool needsServer;
  End end;
  int exitStatus;
  std::vector<std::string> console;  // parts of the console output
  std::vector<std::string> log;      // parts of the log, in any order
  std::vector<std::string> notInLog;
  std::function<void(const std::string &dataDir)> prepare;
  std::map<std::string, std::string> env;
};

std::string Replace(std::string s, const std::string &dir) {
  size_t at = s.find("{DIR}");
  if (at != std::string::npos) s.replace(at, 5, dir);
  return s;
}

std::string LogText(const std::string &logDir) {
  std::string all;
  std::error_code ec;
  for (const auto &f : fs::directory_iterator(logDir, ec)) all += ReadFile(f.path());
  return all;
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}


TEST(StoreProcessStartup, CommandLineTable) {
  const char *url = std::getenv("TAVRO_NATS_URL");
  std::string long256(256, 'D');
  Row rows[] = {
      {"no argument", {}, false, End::kByItself, 1,
       {"\nError: DLGP service name has not been specified"}, {}, {}, nullptr, {}},
      {"usage text", {"--help"}, false, End::kByItself, 0, {"usage: store_process DLGP_SERVICE"},
       {}, {}, nullptr, {}},
      {"16-character service name", {"ABCDEFGHIJKLMNOP"}, false, End::kByItself, 1,
       {"\nError: DLGP service name too long"}, {}, {}, nullptr, {}},
      {"argument above 255 characters", {"MYSVC", long256}, false, End::kByItself, 1,
       {"\nError: command line argument too long"}, {}, {}, nullptr, {}},
      {"no messaging server", {"MYSVC"}, false, End::kByItself, 1,
       {"\nfacility=12  error=", "\nFailed to initialize TAVRO, Exiting\n"}, {}, {}, nullptr,
       {{"TAVRO_NATS_URL", "nats://127.0.0.1:1"}}},
      {"13-character service name", {"ABCDEFGHIJKLM"}, true, End::kSigterm, 0, {},
       {"MSG [DEFGHIJKLM_ST] Started, OPTIONS:ABCDEFGHIJKLM",
        "MSG [DEFGHIJKLM_ST] Tavro Store Process for DLGP service 'ABCDEFGHIJKLM' started.",
        " While connecting to service DEFGHIJKLM_SC",
        " While connecting to service ABCDEFGHIJKLM",
        "Received stop signal 15, shutting down"},
       {}, nullptr, {}},
      {"keywords in any case and a time-out", {"mysvc", "notaginfo", "5"}, true, End::kSigterm,
       0, {},
       {"Started, OPTIONS:MYSVC, NOTAGINFO, 5",
        "Command line: Path[], NOTAGINFO[Enabled], Timeout[5] sec"},
       {}, nullptr, {}},
      {"a directory after the time-out", {"MYSVC", "5", "{DIR}/Data"}, true, End::kSigterm, 0, {},
       {"Command line: Path[{DIR}/Data], NOTAGINFO[Disabled], Timeout[3] sec"}, {}, nullptr, {}},
      {"INFINITE holds until SIGUSR1", {"MYSVC", "infinite"}, true, End::kHoldThenRelease, 0, {},
       {"Started, OPTIONS:MYSVC, INFINITE", "Tavro Store Process for DLGP service 'MYSVC' started."},
       {}, nullptr, {}},
      {"a store list record whose destination cannot make a store file name", {"MYSVC"}, true,
       End::kSigterm, 0, {},
       {"HV.77 Store task skipped store list slot 1 (node:.. service:RX): the destination "
        "cannot make a store file name",
        "Tavro Store Process for DLGP service 'MYSVC' started.",
        "Spawn ForwardThread entry=0 file=*{DIR}/data/TAVRO_STORE_client.RX*",
        "Spawn ForwardThread entry=1 file=*{DIR}/data/TAVRO_STORE_other.RX*"},
       {"Spawn ForwardThread entry=2"},
       [](const std::string &dataDir) {
         std::ofstream(dataDir + "TAVRO_STORE_LIST.MYSVC", std::ios::binary)
             << StoreListFile({{"client", "RX"}, {"..", "RX"}, {"other", "RX"}});
       },
       {}},
      {"a store list file that cannot be read", {"MYSVC"}, true, End::kByItself, 0, {},
       {"Started, OPTIONS:MYSVC", "BLK [MYSVC_ST]"},
       {"Tavro Store Process for DLGP service"},
       [](const std::string &dataDir) {
         std::ofstream(dataDir + "TAVRO_STORE_LIST.MYSVC") << "not a list";
       },
       {}},
  };
  int index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ++index;
    if (r.needsServer && url == nullptr) {
      std::printf("[ SKIPPED ] %s: TAVRO_NATS_URL is not set\n", r.name);
      continue;
    }
    TempDir tmp("startup_test");
    ASSERT_TRUE(tmp.Made());
    std::string dir = tmp.Path(), dataDir = dir + "/data/", logDir = dir + "/logs";
    fs::create_directories(dataDir);
    fs::create_directories(logDir);
    if (r.prepare) r.prepare(dataDir);
    std::map<std::string, std::string> env = {
        {"TAVRO_DATA_DIR", dataDir}, {"TAVRO_LOG_DIR", logDir}, {"TAVRO_DIAG", "1"},
        {"TAVRO_NODE", "E2E" + std::to_string(getpid()) + "R" + std::to_string(index)}};
    for (const auto &kv : r.env) env[kv.first] = kv.second;
    std::vector<std::string> args;
    for (const std::string &a : r.args) args.push_back(Replace(a, dir));

    ChildProcess child;
    ASSERT_TRUE(child.Start(ProgramPath("store_process"), args, env, dir + "/console.txt"));
    if (r.end == End::kHoldThenRelease) {
      // Held before registration: nothing is logged until SIGUSR1. The
      // release may come once the process catches it (before that it would
      // end the process); the half second of hold is what is tested.
      ASSERT_TRUE(WaitFor([&] { return child.Catches(SIGUSR1); })) << child.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(Contains(LogText(logDir), "Started")) << LogText(logDir);
      child.Signal(SIGUSR1);
    }
    if (r.end != End::kByItself) {
      std::string lastStartupLine = "Tavro Store Process for DLGP service";
      EXPECT_TRUE(WaitFor([&] { return Contains(LogText(logDir), lastStartupLine); }))
          << LogText(logDir) << child.Output();
      // The first pass of the loop has run once a connection failure shows.
      WaitFor([&] { return Contains(LogText(logDir), " While connecting to service"); },
              std::chrono::seconds(5));
      child.Signal(SIGTERM);
    }
    int status = child.WaitExit();
    if (status == -1) child.Kill();
    EXPECT_EQ(status, r.exitStatus) << child.Output();
    std::string console = child.Output(), log = LogText(logDir);
    for (const std::string &part : r.console) EXPECT_TRUE(Contains(console, part)) << console;
    for (const std::string &part : r.log) EXPECT_TRUE(Contains(log, Replace(part, dir))) << log;
    for (const std::string &part : r.notInLog) EXPECT_FALSE(Contains(log, part)) << log;
  }
}

// INFINITE with its SIGUSR1 sent at once, round after round: by a launcher
// that starts the process with the signal blocked and sends it right after
// the fork, and as soon as the process is seen to catch it (before the hold
// has begun, most rounds). The process must register and run every time.
TEST(StoreProcessStartup, InfiniteHoldTakesASigusr1SentAtOnce) {
  if (std::getenv("TAVRO_NATS_URL") == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  constexpr int kRounds = 25;
  struct Mode {
    const char *name;
    bool blockedAtStart;
  } modes[] = {{"sent right after the fork", true}, {"sent once it is caught", false}};
  for (const Mode &mode : modes) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(mode.name) + ", round " + std::to_string(round));
      TempDir tmp("startup_test");
      ASSERT_TRUE(tmp.Made());
      std::string dir = tmp.Path(), dataDir = dir + "/data/", logDir = dir + "/logs";
      fs::create_directories(dataDir);
      fs::create_directories(logDir);
      std::map<std::string, std::string> env = {
          {"TAVRO_DATA_DIR", dataDir},
          {"TAVRO_LOG_DIR", logDir},
          {"TAVRO_DIAG", "1"},
          {"TAVRO_NODE", "E2E" + std::to_string(getpid()) + (mode.blockedAtStart ? "B" : "C") +
                             std::to_string(round)}};
      ChildProcess child;
      if (mode.blockedAtStart) child.BlockAtStart({SIGUSR1});
      ASSERT_TRUE(child.Start(ProgramPath("store_process"), {"MYSVC", "INFINITE"}, env,
                              dir + "/console.txt"));
      if (!mode.blockedAtStart) {
        ASSERT_TRUE(WaitFor([&] { return child.Catches(SIGUSR1); },
                            kWaitLimit, std::chrono::milliseconds(0)))
            << child.Output();
      }
      child.Signal(SIGUSR1);
      // Registered, lists loaded, and the main loop's first pass done.
      EXPECT_TRUE(WaitFor([&] {
        return Contains(LogText(logDir), " While connecting to service");
      })) << LogText(logDir) << child.Output();
      EXPECT_TRUE(Contains(LogText(logDir), "Started, OPTIONS:MYSVC, INFINITE"));
      child.Signal(SIGTERM);
      int status = child.WaitExit();
      if (status == -1) child.Kill();
      EXPECT_EQ(status, 0) << child.Output();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The service manager's end of $NOTIFY_SOCKET: a datagram socket at a
// path of the test's own.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~NotifyReceiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, waiting up to limit; "" when none came.
  std::string Next(std::chrono::milliseconds limit = kWaitLimit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A store process's folders and environment under a service manager; the
// folder goes with the run. dir is "" when it could not be made.
struct ServiceRun {
  explicit ServiceRun(const char *tag) {
    if (!tmp.Made()) return;
    dir = tmp.Path();
    dataDir = dir + "/data/";
    logDir = dir + "/logs";
    fs::create_directories(dataDir);
    fs::create_directories(logDir);
    env = {{"TAVRO_DATA_DIR", dataDir},
           {"TAVRO_LOG_DIR", logDir},
           {"TAVRO_DIAG", "1"},
           {"TAVRO_NODE", "E2E" + std::to_string(getpid()) + tag},
           {"NOTIFY_SOCKET", dir + "/notify"},
           {"WATCHDOG_USEC", "300000"}};
  }
  TempDir tmp{"startup_test"};
  std::string dir, dataDir, logDir;
  std::map<std::string, std::string> env;
};

// Under a service manager: READY=1 only once the lists are loaded and the
// queues and ForwardThreads are up, the watchdog fed from the main loop,
// the log file reopened on SIGHUP, STOPPING=1 on the way out.
TEST(StoreProcessStartup, TellsTheServiceManagerWhenItIsReadyAndAlive) {
  if (std::getenv("TAVRO_NATS_URL") == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  ServiceRun run("N");
  ASSERT_FALSE(run.dir.empty());
  NotifyReceiver manager(run.env["NOTIFY_SOCKET"]);
  ASSERT_TRUE(manager.bound());
  std::ofstream(run.dataDir + "TAVRO_STORE_LIST.MYSVC", std::ios::binary)
      << StoreListFile({{"client", "RX_A"}, {"client", "RX_B"}});
  ChildProcess child;
  ASSERT_TRUE(child.Start(ProgramPath("store_process"), {"MYSVC"}, run.env,
                          run.dir + "/console.txt"));

  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=forwarding to 2 destination(s)") << child.Output();
  // By then both store queues exist and both ForwardThreads were spawned.
  EXPECT_TRUE(fs::is_directory(run.dataDir + "TAVRO_STORE_client.RX_A"));
  EXPECT_TRUE(fs::is_directory(run.dataDir + "TAVRO_STORE_client.RX_B"));
  EXPECT_TRUE(Contains(LogText(run.logDir), "Spawn ForwardThread entry=1")) << LogText(run.logDir);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(), "WATCHDOG=1") << i;

  // logrotate: the file renamed away, then SIGHUP; the process goes on and
  // writes a new file of the same name.
  fs::path log = run.logDir + "/MYSVC_ST.log";
  ASSERT_TRUE(fs::exists(log)) << LogText(run.logDir);
  fs::rename(log, log.string() + ".1");
  child.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(log), "Log file reopened (SIGHUP)"); }))
      << LogText(run.logDir);
  EXPECT_FALSE(Contains(ReadFile(log), "Spawn ForwardThread"));

  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitExit(), 0) << child.Output();
  std::string last;
  for (int i = 0; i < 100 && last != "STOPPING=1"; ++i) {
    last = manager.Next(std::chrono::milliseconds(500));
    if (last.empty()) break;
  }
  EXPECT_EQ(last, "STOPPING=1");
}

// A start-up that ends on a list it cannot read never says it is ready:
// the service manager sees the process end during its start.
TEST(StoreProcessStartup, AFailedStartUpIsNeverReported) {
  if (std::getenv("TAVRO_NATS_URL") == nullptr) GTEST_SKIP() << "TAVRO_NATS_URL is not set";
  ServiceRun run("F");
  ASSERT_FALSE(run.dir.empty());
  NotifyReceiver manager(run.env["NOTIFY_SOCKET"]);
  ASSERT_TRUE(manager.bound());
  std::ofstream(run.dataDir + "TAVRO_STORE_LIST.MYSVC") << "not a list";
  ChildProcess child;
  ASSERT_TRUE(child.Start(ProgramPath("store_process"), {"MYSVC"}, run.env,
                          run.dir + "/console.txt"));
  EXPECT_EQ(child.WaitExit(), 0) << child.Output();
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(200)), "STOPPING=1");
}

}  // namespace
