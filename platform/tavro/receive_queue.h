// The bounded queue between the transport, which takes messages in on its
// own threads, and TAVRO_SERVER_RECEIVE. A queued message whose sender has
// stopped waiting is dropped, never handed out.
//
// The queue holds one lane per kind of message (requests, replies,
// control). Replies and control each have a share of the capacity that the
// other kinds cannot take, so a flood of requests (or of junk sent as
// requests) never refuses the gateway's replies or an operator's command.
// Pops take the lanes in turn, each in the order it was filled: a reply
// waits behind at most one request per reply queued before it, never
// behind a whole burst of them.
#ifndef TAVRO_RECEIVE_QUEUE_H
#define TAVRO_RECEIVE_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/tavro/mutex.h"
#include "platform/tavro/reject_log.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {

// One received message and the way back to its sender.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual char *data() = 0;
  virtual size_t size() const = 0;
  // The application has handled the message: the sender's send succeeds.
  virtual void ack() = 0;
  // The message will not be handled: the sender's send fails at once.
  virtual void refuse(const char *why) = 0;
  // A stream message whose stream went back behind it since it was queued:
  // dropped when it comes out of the queue, never handed out.
  virtual bool stale() { return false; }
  // A message of a stream is acknowledged in its stream's order only,
  // never ahead of those before it.
  virtual bool in_stream() const { return false; }
};

// Milliseconds of a monotonic clock; deadlines are on it.
int64_t steady_ms();

class ReceiveQueue {
 public:
  // What push returns when the queue holds its capacity.
  static constexpr const char *kFull = "receive queue full";
  // Whether a reason push gave is kFull (by its text: a string's address
  // may differ between translation units).
  static bool is_full(const char *why);

  // Opens the queue for capacity messages, of which reserved[k] are kept
  // for messages of kind k alone (a kind may fill the rest as well). The
  // shares are cut so that together they leave at least one free slot.
  void open(size_t capacity, const size_t (&reserved)[wire::kKinds]);
  void open(size_t capacity) { open(capacity, {0, 0, 0}); }
  // Refuses pushes from now on, until the next open.
  void close();
  // Null when queued (d is taken); else why it was not, and d stays the
  // caller's to refuse. deadline_ms 0: the message never expires.
  const char *push(std::unique_ptr<Delivery> &&d, int64_t deadline_ms, wire::Kind kind);
  // The oldest unexpired message, waiting up to wait_ms; null when none.
  std::unique_ptr<Delivery> pop(int32_t wait_ms);
  // Refuses and removes every queued message.
  void refuse_all(const char *why);
  size_t size() const;
  uint64_t dropped() const;
  // Pushes refused because the message did not fit (kFull), since start-up.
  uint64_t refused_full() const;

 private:
  struct Item {
    std::unique_ptr<Delivery> d;
    int64_t deadline_ms;
  };
  // Whether one more message of kind fits: the free slots left after it
  // still cover what the other kinds' shares lack.
  bool fits_locked(int kind) const REQUIRES(mu_);
  // The messages of every lane, which count_ keeps: pop's scan for a
  // lane that holds one ends only when count_ is right.
  size_t queued_locked() const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Item> lanes_[wire::kKinds] GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;   // over every lane
  int next_lane_ GUARDED_BY(mu_) = 0;  // the lane the next pop looks at first
  size_t reserved_[wire::kKinds] GUARDED_BY(mu_) = {0, 0, 0};
  size_t capacity_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t refused_full_ GUARDED_BY(mu_) = 0;
  RejectLog drops_;  // its lines, at most one per sender a period
};

}  // namespace tavro

#endif
