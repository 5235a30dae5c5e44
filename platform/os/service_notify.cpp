/*
 * Sends one state message per call to the service manager's datagram socket and reads the watchdog
 * settings from the environment. Nothing is kept between calls: the environment is read and a
 * socket opened and closed each time.
 */
#include "platform/os/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Parses a decimal number that fills the whole text; false otherwise.
bool decimal(const char *text, uint64_t *out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits
    // (UINT64_MAX), a 6 does not.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// The address of $NOTIFY_SOCKET: a path, or "@name" for the abstract
// namespace (written with a leading NUL). False when it does not fit.
bool socketAddress(const char *name, sockaddr_un *addr, socklen_t *length) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t n = std::strlen(name);
  // A lone "/" or "@" names nothing. The upper bound leaves at least one zero byte from the memset
  // to end a path.
  if (n < 2 || n >= sizeof addr->sun_path || (name[0] != '/' && name[0] != '@')) return false;
  std::memcpy(addr->sun_path, name, n);
  if (name[0] == '@') addr->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return true;
}

}  // namespace

int32_t NotifyServiceManager(const char *state) {
  const char *name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return 1;
  sockaddr_un addr;
  socklen_t length = 0;
  if (!socketAddress(name, &addr, &length)) return ENAMETOOLONG;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  size_t n = std::strlen(state);
  ssize_t sent = ::sendto(fd, state, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), length);
  // errno is saved here, before close can overwrite it.
  int32_t result = sent == static_cast<ssize_t>(n) ? 0 : sent < 0 ? errno : EMSGSIZE;
  ::close(fd);
  return result;
}

uint64_t ServiceWatchdogUsec() {
  uint64_t usec = 0, pid = 0;
  if (!decimal(std::getenv("WATCHDOG_USEC"), &usec)) return 0;
  const char *pidText = std::getenv("WATCHDOG_PID");
  // An empty WATCHDOG_PID counts as unset; one that is not a number counts as another process.
  if (pidText != nullptr && *pidText != '\0' &&
      (!decimal(pidText, &pid) || pid != static_cast<uint64_t>(::getpid())))
    return 0;
  return usec;
}
