#include "platform/sfqueue/flusher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sfqueue/queue_store.h"
#include "platform/tavro/setting_table.h"

namespace sfq {
namespace {

class Flusher {
 public:
  ~Flusher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void enqueue(std::weak_ptr<QueueStore> q) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(std::move(q));
    if (!thread_.joinable()) {
      interval_ms_ = tavro::settings::queue_sync_ms();
      if (interval_ms_ < 1) interval_ms_ = 1;
      thread_ = std::thread([this] { run(); });
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stop_; });
      std::vector<std::weak_ptr<QueueStore>> batch;
      batch.swap(queued_);
      bool stopping = stop_;
      lock.unlock();
      for (auto &w : batch)
        if (auto q = w.lock()) q->sync();
      lock.lock();
      if (stopping && queued_.empty()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<QueueStore>> queued_;
  std::thread thread_;
  int64_t interval_ms_ = 200;
  bool stop_ = false;
};

Flusher &flusher() {
  static Flusher f;
  return f;
}

}  // namespace

void flusher_enqueue(std::weak_ptr<QueueStore> q) { flusher().enqueue(std::move(q)); }

}  // namespace sfq
