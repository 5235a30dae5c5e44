// The service manager's datagrams, received on a socket of the test's own:
// a path and an abstract name, and the cases where nothing can be sent.
#include "platform/os/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A datagram socket bound to name ("@x" abstract, else a path).
class Receiver {
 public:
  // The address length covers just the name, without a terminator. An abstract name is delimited
  // by that length alone, so counting the zero bytes behind it would bind a different name than
  // the one the sender uses.
  explicit Receiver(const std::string &name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    timeval tv{5, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string Next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A failed or timed-out receive gives a text that no test expects, so it shows up as a plain
    // mismatch.
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  // The variables belong to the whole process, so a value left behind would reach the next test.
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
};

TEST_F(ServiceNotifyTest, StatesReachTheSocketByPathAndByAbstractName) {
  char dir[] = "/tmp/notify_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/notify";
  // The process id keeps two runs on one machine apart. An abstract name disappears with its
  // socket, so only the path needs the unlink at the end.
  std::string abstract = "@notify_test." + std::to_string(::getpid());
  for (const std::string &name : {path, abstract}) {
    Receiver rx(name);
    ASSERT_TRUE(rx.bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // Both messages are sent before either is read: datagrams wait in the socket's queue and keep
    // their bounds, so each Next() gives one message, including the one with a line feed in it.
    EXPECT_EQ(NotifyServiceManager("READY=1"), 0) << name;
    EXPECT_EQ(NotifyServiceManager("WATCHDOG=1\nSTATUS=forwarding"), 0) << name;
    EXPECT_EQ(rx.Next(), "READY=1") << name;
    EXPECT_EQ(rx.Next(), "WATCHDOG=1\nSTATUS=forwarding") << name;
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// A result of 1 means that no manager is named, whether the variable is unset or empty; the other
// failures give a positive errno value.
TEST_F(ServiceNotifyTest, WithoutAManagerOrItsSocketNothingIsSentAndTheCallSaysWhy) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(NotifyServiceManager("READY=1"), 1);
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(NotifyServiceManager("READY=1"), 1);
  // The slash and 200 letters make 201 bytes, more than the 108 that sun_path holds on Linux.
  setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_EQ(NotifyServiceManager("READY=1"), ENAMETOOLONG);
  // A name that starts with neither '/' nor '@' gets the same code as one that is too long.
  setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_EQ(NotifyServiceManager("READY=1"), ENAMETOOLONG);
  setenv("NOTIFY_SOCKET", "/nonexistent/notify_test/socket", 1);
  EXPECT_EQ(NotifyServiceManager("READY=1"), ENOENT);
}

// A result of 0 means that there is no interval to keep. The whole text must be a number that
// fits: strtoull alone would accept "10s" as 10 and wrap "-5" to a huge value. A process id, when
// given, must be a clean number equal to this process's own.
TEST_F(ServiceNotifyTest, TheWatchdogIntervalIsTakenOnlyWhenMeantForThisProcess) {
  std::string self = std::to_string(::getpid());
  struct Case {
    const char *usec;
    const char *pid;  // nullptr: unset
    uint64_t want;
  } cases[] = {
      {"30000000", nullptr, 30000000},
      {"30000000", self.c_str(), 30000000},
      {"30000000", "1", 0},           // inherited from the parent
      {"30000000", "12x", 0},
      {"", nullptr, 0},
      {"-5", nullptr, 0},
      {"10s", nullptr, 0},
      {"99999999999999999999999", nullptr, 0},  // past 64 bits
  };
  for (const Case &c : cases) {
    setenv("WATCHDOG_USEC", c.usec, 1);
    // Without the unset below, the id of the previous row would still stand for a row that has
    // none.
    if (c.pid) setenv("WATCHDOG_PID", c.pid, 1);
    else unsetenv("WATCHDOG_PID");
    EXPECT_EQ(ServiceWatchdogUsec(), c.want) << c.usec << " pid " << (c.pid ? c.pid : "-");
  }
  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(ServiceWatchdogUsec(), 0u);
}

}  // namespace
