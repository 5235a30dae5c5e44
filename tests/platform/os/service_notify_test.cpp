// The service manager's datagrams, received on a socket of the test's own:
// a path and an abstract name, and the cases where nothing can be sent.
#include "platform/os/service_notify.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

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
  // name must not be empty and must fit into sun_path. The outcome of bind is kept for bound(),
  // because gtest's ASSERT macros cannot be used in a constructor.
  explicit Receiver(const std::string &name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // On Linux a leading zero byte marks an abstract name; '@' is its printable form.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length covers just the bytes of the name. In an abstract name the zeros after it would
    // count as part of it, and a sender using the short name would not find the socket.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    timeval tv{5, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // One call takes one datagram, so two states sent in a row are not run together. After the
  // timeout it gives "(nothing)", which matches no expected state.
  std::string Next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  ScopedEnv env_;  // what the test sets comes back as it was
};

TEST_F(ServiceNotifyTest, StatesReachTheSocketByPathAndByAbstractName) {
  TempDir dir("notify_test");
  ASSERT_TRUE(dir.Made());
  std::string path = dir / "notify";
  // Abstract names lie outside the temporary directory and are shared across the network
  // namespace; the pid keeps parallel runs apart.
  std::string abstract = "@notify_test." + std::to_string(::getpid());
  for (const std::string &name : {path, abstract}) {
    Receiver rx(name);
    ASSERT_TRUE(rx.bound()) << name;
    env_.Set("NOTIFY_SOCKET", name);
    EXPECT_EQ(NotifyServiceManager("READY=1"), 0) << name;
    EXPECT_EQ(NotifyServiceManager("WATCHDOG=1\nSTATUS=forwarding"), 0) << name;
    EXPECT_EQ(rx.Next(), "READY=1") << name;
    EXPECT_EQ(rx.Next(), "WATCHDOG=1\nSTATUS=forwarding") << name;
  }
}

TEST_F(ServiceNotifyTest, WithoutAManagerOrItsSocketNothingIsSentAndTheCallSaysWhy) {
  env_.Unset("NOTIFY_SOCKET");
  // 1 means that no manager is there to tell, and an empty variable counts like an unset one. The
  // failures below return an errno value instead.
  EXPECT_EQ(NotifyServiceManager("READY=1"), 1);
  env_.Set("NOTIFY_SOCKET", "");
  EXPECT_EQ(NotifyServiceManager("READY=1"), 1);
  // 201 bytes, more than the 108 that sun_path holds on Linux.
  env_.Set("NOTIFY_SOCKET", "/" + std::string(200, 'x'));
  EXPECT_EQ(NotifyServiceManager("READY=1"), ENAMETOOLONG);
  // Short enough, but starting with neither '/' nor '@': it gets the same error as a name too
  // long.
  env_.Set("NOTIFY_SOCKET", "relative/path");
  EXPECT_EQ(NotifyServiceManager("READY=1"), ENAMETOOLONG);
  env_.Set("NOTIFY_SOCKET", "/nonexistent/notify_test/socket");
  EXPECT_EQ(NotifyServiceManager("READY=1"), ENOENT);
}

TEST_F(ServiceNotifyTest, TheWatchdogIntervalIsTakenOnlyWhenMeantForThisProcess) {
  std::string self = std::to_string(::getpid());
  struct Case {
    const char *usec;
    const char *pid;  // nullptr: unset
    // 0 stands for no watchdog, which is also the answer to text that is not a plain number.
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
    env_.Set("WATCHDOG_USEC", c.usec);
    // The variable outlives a round of the loop, so a case without a pid has to remove the one set
    // before it.
    if (c.pid) env_.Set("WATCHDOG_PID", c.pid);
    else env_.Unset("WATCHDOG_PID");
    EXPECT_EQ(ServiceWatchdogUsec(), c.want) << c.usec << " pid " << (c.pid ? c.pid : "-");
  }
  env_.Unset("WATCHDOG_USEC");
  EXPECT_EQ(ServiceWatchdogUsec(), 0u);
}

}  // namespace
