// Receives on its own thread, as an application's main loop does, and
// records the transaction numbers it was handed.
#ifndef TESTS_PLATFORM_TAVRO_RECEIVER_H
#define TESTS_PLATFORM_TAVRO_RECEIVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/tavro/mutex.h"
#include "platform/tavro/tavro.h"
#include "tests/platform/tavro/frames.h"
#include "tests/support/wait_for.h"

class Receiver {
 public:
  explicit Receiver(bool start = true) {
    if (start) this->start();
  }
  ~Receiver() { stop(); }
  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<uint32_t> got() {
    tavro::MutexLock lock(&mu_);
    return got_;
  }
  // Waits (bounded) until n messages have come.
  ::testing::AssertionResult wait_for(size_t n) {
    return WaitFor([&] { return got().size() >= n; }, std::chrono::seconds(10)) << ": "
           << got().size() << " of " << n << " message(s)";
  }

 private:
  void run() {
    while (!stop_) {
      StatusBlock b;
      char *msg = nullptr;
      if (TAVRO_SERVER_RECEIVE(5, &msg, &b) <= 0) continue;
      tavro::MutexLock lock(&mu_);
      got_.push_back(transnum_of(msg));
    }
  }
  std::atomic<bool> stop_{false};
  tavro::Mutex mu_;
  std::vector<uint32_t> got_ GUARDED_BY(mu_);
  std::thread thread_;
};

#endif
