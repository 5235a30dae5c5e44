/*
 * Starts, waits for and kills child processes for the tests, and finds or probes loopback ports.
 * An echo child is this same binary run again: start_echo_service puts the mode and the service
 * name in its environment, and run_helper_if_asked, called in the child, finds them, runs the echo
 * loop and exits with its result. A Child owns one pid; -1 means nothing is left to kill or reap,
 * and a move leaves -1 behind so that only one owner ever signals the process.
 */
#include "tests/platform/tavro/processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"

extern char **environ;

// Everything is prepared before the fork: the child of a threaded process
// may only exec.
Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    // The compare takes in the '=', so an entry for TAVRO_NATS_URL does not displace a variable
    // whose name merely starts that way.
    for (const std::string &x : env)
      replaced = replaced || v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) vars.push_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char *> envp, args;
  // These pointers lead into vars, so it must be complete by now: a later push_back could move the
  // strings.
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvpe(args[0], args.data(), envp.data());
    // Reached only when the exec failed; _exit skips the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  pid_ = pid;
}

Child &Child::operator=(Child &&o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void Child::stop() {
  // kill takes 0 and -1 as whole groups of processes, so neither may reach it.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Child::wait_exit(int ms) {
  for (int waited = 0; pid_ > 0 && waited <= ms; waited += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its pid may be reused, so the destructor must not signal it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return -1;
}

Child start_echo_service(const std::string &service, const std::string &nats_url) {
  return Child({"/proc/self/exe"}, {"TAVRO_TEST_HELPER=echo", "TAVRO_TEST_HELPER_SERVICE=" + service,
                                    "TAVRO_NATS_URL=" + nats_url});
}

namespace {

// Echoes each message to its source; at most 60 s, so a lost parent never
// leaves it behind for long.
int echo_service(const char *service) {
  StatusBlock b;
  ServiceAddress self;
  TAVRO_SERVER_INIT(4, service, &self, &b);
  if (b.code[0] > 0) return 2;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    char *msg = nullptr;
    int32_t len = TAVRO_SERVER_RECEIVE(100, &msg, &b);
    if (len <= 0) continue;
    if (tavro::rd32(msg + TAVRO_OFF_TRANSTYPE) == TAVRO_TT_SHUT) break;
    // The rest of the message, its transaction number included, goes back unchanged; only the two
    // addresses are rewritten.
    std::vector<char> echo(msg, msg + len);
    std::memcpy(echo.data() + TAVRO_OFF_MSGDEST, msg + TAVRO_OFF_MSGSRC, sizeof(ServiceAddress));
    std::memcpy(echo.data() + TAVRO_OFF_MSGSRC, &self, sizeof self);
    TAVRO_SERVER_SEND(50, echo.data(), &b);
  }
  TAVRO_SERVER_EXIT(&b);
  return 0;
}

}  // namespace

void run_helper_if_asked() {
  const char *mode = std::getenv("TAVRO_TEST_HELPER");
  const char *service = std::getenv("TAVRO_TEST_HELPER_SERVICE");
  if (!mode || !service) return;
  if (std::strcmp(mode, "echo") == 0) _exit(echo_service(service));
  _exit(3);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  // The port in a is still 0, so the kernel picks one and getsockname tells which; -1 is returned
  // if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool port_open(int port, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    // Each try gets a new socket, since one whose connect failed cannot be relied on for another.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
