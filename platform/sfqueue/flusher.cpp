#include "platform/sfqueue/flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/sfqueue/queue_store.h"
#include "platform/sfqueue/sfqueue_testing.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/setting_table.h"

namespace sfq {
namespace {

// A tick with this many queues of one filesystem to sync syncs them with
// one syncfs(2) instead of an fdatasync each. Measured with 1000 busy
// destinations at 4000 replies a second (bench_destinations): the
// fdatasyncs of every dirty queue at each tick were 30 % of the store's
// CPU, more syncs than replies; one syncfs commits the filesystem's
// journal once for all of them. Below it the queues' own syncs cost less
// than flushing whatever else the filesystem holds.
constexpr size_t kSharedSyncQueues = 8;

std::atomic<bool> g_failSharedSync{false};

// One syncfs for the queues (all of one filesystem); each queue syncs on
// its own when it fails. syncfs on Linux writes the filesystem's dirty data
// back, waits for it and commits the journal: what an fdatasync of each
// queue would have made durable is durable when it returns 0.
int32_t syncTogether(const std::vector<std::shared_ptr<QueueStore>> &queues) {
  std::vector<QueueStore::SyncMark> marks(queues.size());
  std::vector<bool> due(queues.size());
  for (size_t i = 0; i < queues.size(); i++) due[i] = queues[i]->begin_shared_sync(&marks[i]);
  bool synced = false;
  if (!g_failSharedSync.load(std::memory_order_relaxed)) {
    int fd = ::open(queues[0]->dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
  }
  int32_t rc = SFQ_OK;
  for (size_t i = 0; i < queues.size(); i++) {
    if (!due[i]) continue;
    int32_t r = queues[i]->end_shared_sync(marks[i], synced);
    if (r < 0 && rc == SFQ_OK) rc = r;
  }
  return rc;
}

}  // namespace

void fail_shared_syncs_for_testing(bool fail) {
  g_failSharedSync.store(fail, std::memory_order_relaxed);
}

// By filesystem: a syncfs covers its own alone. A queue named twice is
// synced once.
int32_t sync_queues(const std::vector<std::shared_ptr<QueueStore>> &queues) {
  std::map<dev_t, std::vector<std::shared_ptr<QueueStore>>> byDevice;
  for (const auto &q : queues)
    if (q) byDevice[q->device()].push_back(q);
  int32_t rc = SFQ_OK;
  for (auto &[device, group] : byDevice) {
    std::sort(group.begin(), group.end());
    group.erase(std::unique(group.begin(), group.end()), group.end());
    if (group.size() >= kSharedSyncQueues && device != 0) {
      int32_t r = syncTogether(group);
      if (r < 0 && rc == SFQ_OK) rc = r;
      continue;
    }
    for (auto &q : group) {
      int32_t r = q->sync();
      if (r < 0 && rc == SFQ_OK) rc = r;
    }
  }
  return rc;
}

namespace {

// The queues of a tick that are still open.
void syncAll(const std::vector<std::weak_ptr<QueueStore>> &batch) {
  std::vector<std::shared_ptr<QueueStore>> queues;
  queues.reserve(batch.size());
  for (const auto &w : batch)
    if (auto q = w.lock()) queues.push_back(std::move(q));
  sync_queues(queues);
}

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
      syncAll(batch);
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
