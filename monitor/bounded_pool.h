// The HTTP server's task queue: a fixed number of worker threads and a
// bounded queue of connections waiting for one. When the queue is full,
// the listening thread serves the connection itself, so it accepts no
// more until that one is done: the rest wait in the kernel's backlog, and
// neither threads nor held connections grow with the callers.
#ifndef MONITOR_BOUNDED_POOL_H
#define MONITOR_BOUNDED_POOL_H

#include <httplib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/tavro/mutex.h"

class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t maxWaiting);
  ~BoundedPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work() EXCLUDES(mu_);
  const size_t maxWaiting_;
  tavro::Mutex mu_;
  tavro::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started by the constructor, joined by shutdown: the server's own
  // thread, never a worker.
  std::vector<std::thread> threads_;
};

#endif
