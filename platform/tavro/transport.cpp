// Registration and traffic: TAVRO_SERVER_INIT, EXIT, ACCEPT,
// CONNECT_SERVICE, RECEIVE and SEND over the chosen backend, and the
// deferred acknowledgement of received messages.
//
// Locking: INIT, EXIT and a change of backend take the state lock
// exclusively; sends, pings and receives share it, so many threads send at
// once while a backend cannot close beneath them. The held message has a
// lock of its own, since EXIT may run on another thread than RECEIVE.
#include "platform/tavro/transport.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {
namespace {

constexpr int32_t kPingTimeoutMs = 500;

// The state lock. One waiting to take it exclusively goes before those
// that come to share it after: with a lock that lets sharers in first, a
// thread that sends or receives again at once (a ForwardThread catching
// up) kept EXIT waiting for as long as it went on, and a shutdown never
// ended. Shared holds must not nest on one thread.
class CAPABILITY("mutex") StateLock {
 public:
  StateLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~StateLock() { pthread_rwlock_destroy(&lock_); }
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The state lock held exclusively, or shared, for a scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(StateLock *mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~WriterLock() RELEASE() { mu_->unlock(); }
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

 private:
  StateLock *const mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(StateLock *mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->lock_shared(); }
  ~ReaderLock() RELEASE() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock &) = delete;
  ReaderLock &operator=(const ReaderLock &) = delete;

 private:
  StateLock *const mu_;
};

struct State {
  StateLock mu;
  bool loopback GUARDED_BY(mu) = false;
  bool registered GUARDED_BY(mu) = false;
  std::string node GUARDED_BY(mu);
  std::string service GUARDED_BY(mu);
  ReceiveQueue queue;  // its own lock
  Mutex held_mu;
  std::unique_ptr<Delivery> held GUARDED_BY(held_mu);
  // The number of the held message (1 first), 0 none.
  uint64_t received GUARDED_BY(held_mu) = 0;
  // The held message went ahead (TAVRO_SERVER_ACK_HELD).
  bool held_acked GUARDED_BY(held_mu) = false;
  // Acknowledgements wait for TAVRO_SERVER_ACK_UPTO.
  bool defer GUARDED_BY(held_mu) = false;
  // The number TAVRO_SERVER_ACK_UPTO last gave.
  uint64_t ack_upto GUARDED_BY(held_mu) = 0;
  // By number.
  std::deque<std::pair<uint64_t, std::unique_ptr<Delivery>>> deferred GUARDED_BY(held_mu);
};

State &state() {
  static State *s = new State;  // never destroyed: senders may outlive main
  return *s;
}

Transport &backend(State &s) REQUIRES_SHARED(s.mu) { return s.loopback ? loopback_transport() : nats_transport(); }

// The held message is acknowledged, or kept for TAVRO_SERVER_ACK_UPTO
// while acknowledgements are deferred.
void ack_held(State &s) EXCLUDES(s.held_mu) {
  MutexLock lock(&s.held_mu);
  if (!s.held) return;
  if (s.held_acked) {
    // acknowledged already (ACK_HELD)
  } else if (s.defer && s.received > s.ack_upto) {
    // By number: ACK_UPTO and REFUSE_FROM take a front or a tail.
    assert(s.deferred.empty() || s.deferred.back().first < s.received);
    s.deferred.emplace_back(s.received, std::move(s.held));
  } else {
    s.held->ack();
  }
  s.held.reset();
}

// ack_upto keeps the highest number ACK_UPTO gave: it is what a message
// held at that call is acknowledged by on release.
void ack_deferred_locked(State &s, uint64_t upto) REQUIRES(s.held_mu) {
  while (!s.deferred.empty() && s.deferred.front().first <= upto) {
    s.deferred.front().second->ack();
    s.deferred.pop_front();
  }
}

// What was never acknowledged is refused: its sender sends it again.
void refuse_deferred(State &s, const char *why) EXCLUDES(s.held_mu) {
  MutexLock lock(&s.held_mu);
  for (auto &[number, d] : s.deferred) d->refuse(why);
  s.deferred.clear();
  s.defer = false;
}

void unregister_locked(State &s) REQUIRES(s.mu) {
  ack_held(s);
  refuse_deferred(s, "the service is closing");
  s.queue.close();
  if (s.registered) backend(s).close();
  s.queue.refuse_all("the service is closing");
  s.registered = false;
  s.service.clear();
  set_application_id(wire::local_node(), "");
}

// The capacity and the shares of replies and control that the settings
// give (docs/operations.md, receive_queue).
void open_receive_queue(ReceiveQueue *queue) {
  int64_t capacity = settings::receive_queue();
  // The shares' defaults and their ceiling follow the capacity.
  auto share = [&](int64_t given) {
    return static_cast<size_t>(std::clamp<int64_t>(given, 0, capacity));
  };
  size_t reserved[wire::kKinds] = {0, 0, 0};
  reserved[static_cast<int>(wire::Kind::kReply)] =
      share(settings::receive_queue_replies(capacity / 4));
  reserved[static_cast<int>(wire::Kind::kControl)] =
      share(settings::receive_queue_control(capacity / 64));
  queue->open(static_cast<size_t>(capacity), reserved);
}

bool copy_name(const char *in, std::string *out) {
  if (!in) return false;
  size_t n = strnlen(in, TAVRO_NAME_LEN);
  if (n == 0 || n >= TAVRO_NAME_LEN) return false;
  out->assign(in, n);
  return true;
}

}  // namespace

void transport_select(bool loopback) {
  State &s = state();
  tavro::WriterLock lock(&s.mu);
  if (s.loopback == loopback) return;
  unregister_locked(s);
  s.loopback = loopback;
}

void transport_reset() {
  State &s = state();
  tavro::WriterLock lock(&s.mu);
  unregister_locked(s);
}

ReceiveQueue &transport_queue() { return state().queue; }

int32_t transport_open_stream(const std::string &node, const std::string &service,
                              std::unique_ptr<StreamLink> *out) {
  State &s = state();
  tavro::ReaderLock lock(&s.mu);
  return backend(s).open_stream(node, service, out);
}

}  // namespace tavro

using tavro::State;

extern "C" void TAVRO_SERVER_INIT(int32_t mode, const char *service, ServiceAddress *address,
                                  StatusBlock *blk) {
  (void)mode;  // one mode on this transport: a service that sends and receives
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    std::string name;
    if (!tavro::copy_name(service, &name) || !address) return tavro::fail(blk, TAVRO_E_ARG);
    State &s = tavro::state();
    tavro::WriterLock lock(&s.mu);
    if (s.registered)
      return tavro::fail(blk, s.service == name ? TAVRO_E_NAME_IN_USE : TAVRO_E_ARG);
    std::string node = tavro::wire::local_node();
    tavro::open_receive_queue(&s.queue);
    int32_t code = tavro::backend(s).open(node, name, &s.queue);
    if (code != 0) {
      s.queue.close();
      return tavro::fail(blk, code);
    }
    s.registered = true;
    s.node = node;
    s.service = name;
    std::memset(address, 0, sizeof *address);
    std::memcpy(address->node, node.data(), node.size());
    std::memcpy(address->service, name.data(), name.size());
    tavro::set_app_name(name, node);
    tavro::set_application_id(node, name);
  });
}

extern "C" void TAVRO_SERVER_EXIT(StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    State &s = tavro::state();
    tavro::WriterLock lock(&s.mu);
    if (!s.registered) return tavro::fail(blk, TAVRO_E_NOT_INIT);
    tavro::unregister_locked(s);
  });
}

extern "C" void TAVRO_PRESENCE_LISTEN(TavroPresenceHandler handler, void *context,
                                      StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    State &s = tavro::state();
    tavro::WriterLock lock(&s.mu);
    if (!s.registered) return tavro::fail(blk, TAVRO_E_NOT_INIT);
    int32_t code = tavro::backend(s).listen_presence(handler, context);
    if (code != 0) tavro::fail(blk, code);
  });
}

extern "C" void TAVRO_SERVER_ACCEPT(StatusBlock *blk) { TAVRO_SERVER_INITBLK(blk); }

extern "C" void TAVRO_SERVER_CONNECT_SERVICE(const char *node, const char *service,
                                             StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    std::string n, svc;
    if (!tavro::copy_name(node, &n) || !tavro::copy_name(service, &svc))
      return tavro::fail(blk, TAVRO_E_ARG);
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    int32_t code = tavro::backend(s).ping(n, svc, tavro::kPingTimeoutMs);
    if (code != 0) tavro::fail(blk, code);
  });
}

extern "C" int32_t TAVRO_SERVER_RECEIVE(int32_t wait_ms, char **msg, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!msg) {
    tavro::fail(blk, TAVRO_E_ARG);
    return 0;
  }
  *msg = nullptr;
  return tavro::guarded(blk, 0, [&]() -> int32_t {
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    if (!s.registered) {
      tavro::fail(blk, TAVRO_E_NOT_INIT);
      return 0;
    }
    tavro::ack_held(s);
    std::unique_ptr<tavro::Delivery> d = s.queue.pop(wait_ms);
    // Each stale one was popped off the queue: the loop ends with it.
    while (d && d->stale()) d = s.queue.pop(0);
    if (!d) return 0;
    tavro::MutexLock held_lock(&s.held_mu);
    s.held = std::move(d);
    s.held_acked = false;
    ++s.received;
    *msg = s.held->data();
    return static_cast<int32_t>(s.held->size());
  });
}

namespace tavro {
namespace {

// SEND and POST: the message checked, its destination and its time-out
// (written into it, for the receiver's library) taken out, then sent by
// the backend's way of the caller's choice.
template <typename Way>
void send_message(int32_t timeout_tenths, char *msg, StatusBlock *blk, Way way) {
  guarded(blk, [&] {
    if (!msg || timeout_tenths <= 0) return fail(blk, TAVRO_E_ARG);
    size_t len = rd32(msg + TAVRO_OFF_SIZE);
    if (wire::check_frame(msg, len, nullptr) != 0) return fail(blk, TAVRO_E_MALFORMED);
    std::string node, service;
    if (!copy_name(msg + TAVRO_OFF_MSGDEST, &node) ||
        !copy_name(msg + TAVRO_OFF_MSGDEST + TAVRO_NAME_LEN, &service))
      return fail(blk, TAVRO_E_ARG);
    int64_t timeout_ms = std::min<int64_t>(int64_t{timeout_tenths} * 100, INT32_MAX);
    wr32(msg + TAVRO_OFF_TIMEOUT, static_cast<uint32_t>(timeout_ms));
    State &s = state();
    ReaderLock lock(&s.mu);
    int32_t code = way(backend(s), node, service, msg, len, static_cast<int32_t>(timeout_ms));
    if (code != 0) fail(blk, code);
  });
}

}  // namespace
}  // namespace tavro

extern "C" void TAVRO_SERVER_SEND(int32_t timeout_tenths, char *msg, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::send_message(timeout_tenths, msg, blk,
                      [](tavro::Transport &t, const std::string &node, const std::string &service,
                         const char *m, size_t len, int32_t timeout_ms) {
                        return t.send(node, service, m, len, timeout_ms);
                      });
}

extern "C" void TAVRO_SERVER_POST(int32_t timeout_tenths, char *msg, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::send_message(timeout_tenths, msg, blk,
                      [](tavro::Transport &t, const std::string &node, const std::string &service,
                         const char *m, size_t len, int32_t timeout_ms) {
                        return t.post(node, service, m, len, timeout_ms);
                      });
}

extern "C" void TAVRO_SERVER_NodeTAVROVersion(const ServiceAddress *client, uint32_t version[4]) {
  if (!version) return;
  for (int i = 0; i < 4; ++i) version[i] = 0;
  tavro::guarded(nullptr, [&] {
    std::string node;
    if (!client || !tavro::copy_name(client->node, &node)) return;
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    uint32_t v[4];
    if (tavro::backend(s).version(node, v))
      for (int i = 0; i < 4; ++i) version[i] = v[i];
  });
}

extern "C" void TAVRO_SERVER_DEFER_ACK(int32_t on, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    if (!s.registered) return tavro::fail(blk, TAVRO_E_NOT_INIT);
    tavro::MutexLock held_lock(&s.held_mu);
    s.defer = on != 0;
    // Everything that waits goes, but ack_upto stays: were it raised to
    // the top, deferral turned on again later would acknowledge every
    // message at once, before its receiver made it durable.
    if (!s.defer) tavro::ack_deferred_locked(s, UINT64_MAX);
  });
}

extern "C" uint64_t TAVRO_SERVER_RECEIVE_NUMBER(void) {
  State &s = tavro::state();
  tavro::MutexLock held_lock(&s.held_mu);
  return s.held ? s.received : 0;
}

extern "C" uint64_t TAVRO_SERVER_RECEIVE_REFUSALS(void) {
  return tavro::transport_queue().refused_full();
}

extern "C" void TAVRO_SERVER_ACK_UPTO(uint64_t number, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    if (!s.registered) return tavro::fail(blk, TAVRO_E_NOT_INIT);
    tavro::MutexLock held_lock(&s.held_mu);
    s.ack_upto = std::max(s.ack_upto, number);
    tavro::ack_deferred_locked(s, number);
  });
}

// The held message is acknowledged now, out of the order of numbers, and
// stays held (the caller reads it until the next RECEIVE): that RECEIVE
// keeps nothing of it for ACK_UPTO, and REFUSE_FROM passes it over.
extern "C" void TAVRO_SERVER_ACK_HELD(StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    if (!s.registered) return tavro::fail(blk, TAVRO_E_NOT_INIT);
    tavro::MutexLock held_lock(&s.held_mu);
    if (!s.held || s.held->in_stream()) return tavro::fail(blk, TAVRO_E_ARG);
    if (!s.held_acked) s.held->ack();
    s.held_acked = true;
  });
}

extern "C" void TAVRO_SERVER_REFUSE_FROM(uint64_t number, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    State &s = tavro::state();
    tavro::ReaderLock lock(&s.mu);
    if (!s.registered) return tavro::fail(blk, TAVRO_E_NOT_INIT);
    tavro::MutexLock held_lock(&s.held_mu);
    // Oldest first, so that a stream is told of its lowest refused sequence.
    auto first = std::find_if(s.deferred.begin(), s.deferred.end(),
                              [&](const auto &entry) { return entry.first >= number; });
    for (auto i = first; i != s.deferred.end(); ++i) i->second->refuse("the receiver refused it");
    s.deferred.erase(first, s.deferred.end());
    if (s.held && s.received >= number && !s.held_acked) {
      s.held->refuse("the receiver refused it");
      s.held.reset();
    }
  });
}
