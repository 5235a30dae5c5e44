/*
 * Passes messages from the transport's threads to the receiving side through one first-in,
 * first-out lane per kind, all under one mutex. push admits a message only if the slots owed to
 * the other kinds survive it, then signals; pop sleeps while count_ is 0, takes the lanes in turn
 * and discards messages past their deadline. push refuses everything until open has run; close
 * stops pushes but leaves queued messages for pop or refuse_all.
 */
#include "platform/tavro/receive_queue.h"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {

int64_t steady_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ReceiveQueue::is_full(const char *why) { return why && std::strcmp(why, kFull) == 0; }

void ReceiveQueue::open(size_t capacity, const size_t (&reserved)[wire::kKinds]) {
  MutexLock lock(&mu_);
  capacity_ = capacity ? capacity : 1;
  // One slot stays outside the shares, so an empty queue admits a message of any kind. With
  // capacity 10 and shares {0, 8, 4}, the last is cut to 1.
  size_t left = capacity_ - 1;
  for (int k = 0; k < wire::kKinds; ++k) {
    reserved_[k] = std::min(reserved[k], left);
    left -= reserved_[k];
  }
  open_ = true;
}

bool ReceiveQueue::fits_locked(int kind) const {
  if (count_ >= capacity_) return false;
  // With capacity 10 and another kind holding 1 of its share of 3, owed is 2, so the message fits
  // while count_ is at most 7.
  size_t owed = 0;
  for (int k = 0; k < wire::kKinds; ++k)
    if (k != kind && lanes_[k].size() < reserved_[k]) owed += reserved_[k] - lanes_[k].size();
  return count_ + 1 + owed <= capacity_;
}

size_t ReceiveQueue::queued_locked() const {
  size_t n = 0;
  for (const std::deque<Item> &lane : lanes_) n += lane.size();
  return n;
}

void ReceiveQueue::close() {
  MutexLock lock(&mu_);
  open_ = false;
}

const char *ReceiveQueue::push(std::unique_ptr<Delivery> &&d, int64_t deadline_ms,
                               wire::Kind kind) {
  int lane = static_cast<int>(kind);
  {
    MutexLock lock(&mu_);
    if (!open_) return "the service is not registered";
    if (!fits_locked(lane)) return ++refused_full_, kFull;
    lanes_[lane].push_back(Item{std::move(d), deadline_ms});
    ++count_;
  }
  cv_.Signal();
  return nullptr;
}

// The drop is logged outside the lock: the log may block on its file.
static void log_drop(RejectLog &log, Delivery &d, uint64_t total) {
  const char *p = d.data();
  std::string sender = reject_sender(p, d.size(), "");
  log.note(sender, "message from " + sender + " (transaction " +
                       std::to_string(rd32(p + TAVRO_OFF_TRANSNUM)) +
                       ") dropped: its sender stopped waiting before it was received; dropped "
                       "so far " +
                       std::to_string(total));
}

std::unique_ptr<Delivery> ReceiveQueue::pop(int32_t wait_ms) {
  // Fixed once, so early wake-ups and dropped messages don't lengthen the wait. A wait_ms of 0 or
  // less polls.
  int64_t until = steady_ms() + (wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    Item item;
    uint64_t total = 0;
    {
      MutexLock lock(&mu_);
      while (count_ == 0) {
        int64_t left = until - steady_ms();
        if (left <= 0) return nullptr;
        cv_.WaitFor(&mu_, std::chrono::milliseconds(left));
      }
      assert(queued_locked() == count_);
      int lane = next_lane_;
      while (lanes_[lane].empty()) lane = (lane + 1) % wire::kKinds;
      // An expired message uses up its lane's turn too.
      next_lane_ = (lane + 1) % wire::kKinds;
      item = std::move(lanes_[lane].front());
      lanes_[lane].pop_front();
      --count_;
      if (item.deadline_ms == 0 || steady_ms() <= item.deadline_ms) return std::move(item.d);
      total = ++dropped_;
    }
    log_drop(drops_, *item.d, total);
  }
}

void ReceiveQueue::refuse_all(const char *why) {
  // Lanes are emptied and count_ reset in one locked step, then refuse runs unlocked, so a slow
  // one holds up neither push nor pop.
  std::deque<Item> taken[wire::kKinds];
  {
    MutexLock lock(&mu_);
    for (int k = 0; k < wire::kKinds; ++k) taken[k].swap(lanes_[k]);
    count_ = 0;
  }
  for (std::deque<Item> &lane : taken)
    for (Item &item : lane) item.d->refuse(why);
}

size_t ReceiveQueue::size() const {
  MutexLock lock(&mu_);
  return count_;
}

uint64_t ReceiveQueue::dropped() const {
  MutexLock lock(&mu_);
  return dropped_;
}

uint64_t ReceiveQueue::refused_full() const {
  MutexLock lock(&mu_);
  return refused_full_;
}

}  // namespace tavro
