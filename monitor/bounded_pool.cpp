#include "monitor/bounded_pool.h"

#include <utility>

BoundedPool::BoundedPool(size_t workers, size_t maxWaiting) : maxWaiting_(maxWaiting) {
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

BoundedPool::~BoundedPool() { shutdown(); }

void BoundedPool::enqueue(std::function<void()> fn) {
  bool queued = false;
  {
    tavro::MutexLock lock(&mu_);
    if (!stopping_ && jobs_.size() < maxWaiting_) {
      jobs_.push_back(std::move(fn));
      queued = true;
    }
  }
  if (queued) {
    cv_.Signal();
    return;
  }
  fn();  // full (or stopping): served here, which holds the next accept back
}

void BoundedPool::shutdown() {
  {
    tavro::MutexLock lock(&mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.SignalAll();
  for (std::thread &t : threads_) t.join();
  threads_.clear();
}

// Finishes what waits before it stops: every job holds a connection that
// only running it closes.
void BoundedPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      tavro::MutexLock lock(&mu_);
      while (!stopping_ && jobs_.empty()) cv_.Wait(&mu_);
      if (jobs_.empty()) return;
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
  }
}
