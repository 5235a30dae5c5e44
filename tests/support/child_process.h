// Child processes of the tests: a program started with its own arguments,
// environment and output files, or a function of the test program run in a
// forked child. A child still running when its owner goes is killed by its
// pid.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H
#define TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ChildProcess(ChildProcess &&o) noexcept;
  ChildProcess &operator=(ChildProcess &&o) noexcept;

  // Starts program (looked up in PATH when its name has no slash) with
  // args. env entries are added to this process's environment or replace
  // its own; standard output goes to outputFile, standard error to
  // errorFile or, when that is "", to outputFile too ("" for both: this
  // process's own). False when it could not be started; a program that
  // cannot be run ends with status 127.
  bool Start(const std::string &program, const std::vector<std::string> &args,
             const std::map<std::string, std::string> &env = {},
             const std::string &outputFile = "", const std::string &errorFile = "");
  // Every later Start begins the program with these signals blocked, as a
  // launcher does that signals the program as soon as it has its pid: what
  // comes before the program unblocks them waits for it.
  void BlockAtStart(std::vector<int> signals) { blockAtStart_ = std::move(signals); }
  // Runs body in a forked child, which ends with body's result as its
  // exit status. The child of a threaded process may safely do little:
  // body is for tests whose library has no threads running.
  bool Fork(const std::function<int()> &body);

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // True when the child handles sig itself (its /proc status says so).
  bool Catches(int sig) const;
  // Waits up to limit for the child to end: its exit status, 128 + the
  // signal's number when a signal ended it, -1 when it still runs then.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Kills the child (SIGKILL) and reaps it.
  void Kill();
  // What the child has written to its output file so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  std::string output_;
  std::vector<int> blockAtStart_;
};

#endif
