// The HTTP server's task queue: a fixed number of worker threads and a
// bounded queue of connections waiting for one. When the queue is full,
// the listening thread serves the connection itself, so it accepts no
// more until that one is done: the rest wait in the kernel's backlog, and
// neither threads nor held connections grow with the callers.
#ifndef MONITOR_BOUNDED_POOL_H
#define MONITOR_BOUNDED_POOL_H

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t maxWaiting);
  ~BoundedPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();
  const size_t maxWaiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#endif
