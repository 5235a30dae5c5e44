#include "platform/sfqueue/flusher.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/sfqueue/queue_store.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/setting_table.h"

namespace sfq {
namespace {

class Flusher {
 public:
  ~Flusher() {
    {
      tavro::MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }

  void enqueue(std::weak_ptr<QueueStore> q) EXCLUDES(mu_) {
    tavro::MutexLock lock(&mu_);
    queued_.push_back(std::move(q));
    if (!thread_.joinable()) {
      interval_ms_ = tavro::settings::queue_sync_ms();
      if (interval_ms_ < 1) interval_ms_ = 1;
      thread_ = std::thread([this] { run(); });
    }
  }

 private:
  void run() EXCLUDES(mu_) {
    tavro::MutexLock lock(&mu_);
    for (;;) {
      auto tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
      while (!stop_ && cv_.WaitUntil(&mu_, tick)) {
      }
      std::vector<std::weak_ptr<QueueStore>> batch;
      batch.swap(queued_);
      bool stopping = stop_;
      // Each sync takes its queue's lock: never under this one.
      mu_.Unlock();
      for (auto &w : batch)
        if (auto q = w.lock()) q->sync();
      mu_.Lock();
      if (stopping && queued_.empty()) return;
    }
  }

  tavro::Mutex mu_;
  tavro::CondVar cv_;
  std::vector<std::weak_ptr<QueueStore>> queued_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  int64_t interval_ms_ GUARDED_BY(mu_) = 200;
  bool stop_ GUARDED_BY(mu_) = false;
};

Flusher &flusher() {
  static Flusher f;
  return f;
}

}  // namespace

void flusher_enqueue(std::weak_ptr<QueueStore> q) { flusher().enqueue(std::move(q)); }

}  // namespace sfq
