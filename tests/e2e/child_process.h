// A store_process child for the end-to-end tests: started with its own
// environment and output file, ended by signal, killed by pid if it hangs.
#ifndef TESTS_E2E_CORE_CHILD_PROCESS_H
#define TESTS_E2E_CORE_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline std::string ReadText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until pred holds, at most `seconds` (a bound, not a measurement).
template <typename Pred>
bool WaitFor(Pred pred, int seconds = 15) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class ChildProcess {
 public:
  ~ChildProcess() { Kill(); }

  // env entries are added to (or replace) the test's environment.
  bool Start(const std::string &program, const std::vector<std::string> &args,
             const std::map<std::string, std::string> &env, const std::string &outputFile) {
    output_ = outputFile;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(program.c_str()));
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return true;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // The exit status, or -1 when it did not end within the bound.
  int WaitExit(int seconds = 15) {
    if (pid_ <= 0) return exit_;
    for (int i = 0; i < seconds * 50; ++i) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::string Output() const { return ReadText(output_); }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  std::string output_;
};

#endif
