/*
 * Runs children by fork and exec, or by fork alone, and keeps the pid of the one that has not been
 * reaped. A pid_ above zero means that a child is owned: Start, Fork and move assignment first
 * kill such a child, and WaitExit and Kill set pid_ to -1 once they have waited for it. The exit
 * status is stored at that moment, so WaitExit can be asked again later. Output reads the file
 * named at the last Start, while the child runs or after.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/wait_for.h"

extern char **environ;

namespace {

// The exit status as WaitExit reports it.
int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// This process's environment with env's entries added or replacing its own.
std::vector<std::string> environmentWith(const std::map<std::string, std::string> &env) {
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) {
    std::string v = *e;
    // The name is what stands before the first '='; a variable that env also names is left out
    // here, so that it does not appear twice.
    if (env.count(v.substr(0, v.find('='))) == 0) vars.push_back(v);
  }
  for (const auto &kv : env) vars.push_back(kv.first + "=" + kv.second);
  return vars;
}

// O_CLOEXEC closes this descriptor at the exec; the program keeps just the copies that dup2 makes
// as 1 and 2, which do not inherit the flag.
int openOutput(const std::string &file) {
  return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess &&o) noexcept
    : pid_(o.pid_),
      exit_(o.exit_),
      output_(std::move(o.output_)),
      blockAtStart_(std::move(o.blockAtStart_)) {
  // With no pid left, the destructor of o kills nothing; the child belongs to this object now.
  o.pid_ = -1;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&o) noexcept {
  if (this != &o) {
    Kill();
    pid_ = o.pid_;
    exit_ = o.exit_;
    output_ = std::move(o.output_);
    blockAtStart_ = std::move(o.blockAtStart_);
    o.pid_ = -1;
  }
  return *this;
}

// Everything is prepared before the fork: the child of a threaded process
// may only exec.
bool ChildProcess::Start(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env,
                         const std::string &outputFile, const std::string &errorFile) {
  Kill();
  exit_ = -1;
  output_ = outputFile;
  std::vector<std::string> vars = environmentWith(env);
  std::vector<char *> envp, argv;
  // envp and argv hold pointers into vars, program and args, so none of these may change before
  // the exec.
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out = outputFile.empty() ? -1 : openOutput(outputFile);
  // One descriptor for both streams shares one file offset, so output and errors follow each other
  // instead of overwriting.
  int err = errorFile.empty() ? out : openOutput(errorFile);
  if ((!outputFile.empty() && out < 0) || (!errorFile.empty() && err < 0)) {
    if (out >= 0) close(out);
    if (err >= 0 && err != out) close(err);
    return false;
  }
  // Blocked here before the fork, so that the child has them blocked from
  // its first instruction on; this thread's own mask comes back after.
  sigset_t blocked, before;
  sigemptyset(&blocked);
  for (int sig : blockAtStart_) sigaddset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  pid_t pid = fork();
  if (pid == 0) {
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached when the exec failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be written twice.
    _exit(127);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (out >= 0) close(out);
  if (err >= 0 && err != out) close(err);
  pid_ = pid;
  return pid > 0;
}

bool ChildProcess::Fork(const std::function<int()> &body) {
  Kill();
  exit_ = -1;
  output_.clear();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  pid_ = pid;
  return pid > 0;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool ChildProcess::Catches(int sig) const {
  if (pid_ <= 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // SigCgt is a hexadecimal mask in which signal n is bit n - 1: SIGTERM, 15, is bit 14, or
  // 0x4000.
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

int ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_;
  int st = 0;
  if (!WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
  // The child is reaped and the system may give its pid to another process, so Signal and Kill
  // must not use it again.
  pid_ = -1;
  exit_ = statusOf(st);
  return exit_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ChildProcess::Output() const { return ReadFile(output_); }
