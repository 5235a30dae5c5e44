// Child processes of the NATS tests: helper services forked from this
// test binary, and a private nats-server. Every child is killed by its pid
// when its owner goes.
#ifndef TESTS_TAVRO_TRANSPORT_PROCESSES_H
#define TESTS_TAVRO_TRANSPORT_PROCESSES_H

#include <string>
#include <vector>

// A child running argv with extra environment entries ("NAME=value").
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  ~Child() { stop(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  Child(Child &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child &operator=(Child &&o) noexcept;
  bool running() const { return pid_ > 0; }
  // Kills the child (SIGKILL) and reaps it.
  void stop();
  // Waits up to ms for the child to end by itself; its exit status, or
  // -1 when it did not end (it is then killed).
  int wait_exit(int ms);

 private:
  int pid_ = -1;
};

// A helper service of this binary: it registers service and echoes every
// message back to its source until a SHUT notification arrives.
Child start_echo_service(const std::string &service, const std::string &nats_url);
// Runs the helper and ends the process when the environment asks for it.
void run_helper_if_asked();

// A loopback port nobody listens on now.
int free_port();
// True once something accepts connections on the loopback port (waits up
// to ms).
bool port_open(int port, int ms);

#endif
