// The in-process transport of tests: the registered service of the process
// and the added peers meet in memory. A send to the registered service is
// queued for RECEIVE at once (the sender does not wait for it, or a test on
// one thread could never receive what it sent); any other destination is
// captured for tavro_test_take_sent. Streams work the same way: to the
// registered service through the stream table of the receiving side, to
// any other destination captured and acknowledged at once.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tavro/internal.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/stream_order.h"
#include "platform/tavro/tavro_test.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {
namespace {

// The bytes are copied, so the sender may reuse its buffer at once, and RECEIVE hands out a
// pointer into this copy that stays good while the delivery is held. Acknowledging and refusing do
// nothing, because send has returned its result to the sender by then.
class CopyDelivery : public Delivery {
 public:
  CopyDelivery(const char *p, size_t n) : bytes_(p, p + n) {}
  char *data() override { return bytes_.data(); }
  size_t size() const override { return bytes_.size(); }
  void ack() override {}
  void refuse(const char *) override {}

 private:
  std::vector<char> bytes_;
};

// A stream message queued for the registered service.
class CopyStreamDelivery : public CopyDelivery {
 public:
  CopyStreamDelivery(const char *p, size_t n, wire::StreamTag tag, std::string reply,
                     StreamOrder *order, ReceiveQueue *queue, uint64_t epoch)
      : CopyDelivery(p, n), tag_(std::move(tag)), reply_(std::move(reply)), order_(order),
        queue_(queue), epoch_(epoch) {}
  // The last argument says whether the receive queue is empty at the moment of acknowledgement.
  // The message itself was popped before, so it does not count.
  void ack() override { order_->taken(tag_, reply_, queue_->size() == 0); }
  void refuse(const char *) override {
    // The negative reply goes out only if rewind returns true for this tag and epoch; otherwise
    // the refusal stays silent.
    if (order_->rewind(tag_, epoch_, reply_))
      order_->tell(reply_, wire::stream_nak(tag_.seq, TAVRO_E_REFUSED));
  }
  // RECEIVE asks this after the pop and skips a stale message without handing it out. The epoch
  // compared is the one admit gave when the message was queued.
  bool stale() override { return order_->stale(tag_, epoch_); }
  // TAVRO_SERVER_ACK_HELD relies on this to turn down a stream message, which may not be
  // acknowledged out of its order.
  bool in_stream() const override { return true; }

 private:
  wire::StreamTag tag_;
  std::string reply_;
  StreamOrder *order_;
  ReceiveQueue *queue_;
  uint64_t epoch_;
};

using Address = std::pair<std::string, std::string>;

// Replies to loopback streams, by inbox: "loop.<n>.<round>" as on NATS.
class Inboxes {
 public:
  // Shared by the link that waits on it and the map that finds it by name, so whichever lets go
  // last frees it.
  struct Box {
    Mutex mu;
    CondVar cv;
    std::deque<std::pair<std::string, uint32_t>> replies GUARDED_BY(mu);
  };
  std::string add(std::shared_ptr<Box> box) {
    MutexLock lock(&mu_);
    // The count only goes up, so a late reply to a removed inbox finds no box rather than that of
    // a newer stream.
    std::string name = "loop." + std::to_string(++count_);
    boxes_[name] = std::move(box);
    return name;
  }
  void remove(const std::string &name) {
    MutexLock lock(&mu_);
    boxes_.erase(name);
  }
  void deliver(const std::string &reply, const std::string &payload) {
    // The last dot parts the inbox from the round: "loop.3.7" goes to the box "loop.3" with round
    // 7. A reply without a readable round, or for an inbox already removed, is dropped without a
    // word.
    size_t dot = reply.rfind('.');
    uint64_t round = 0;
    if (dot == std::string::npos || !wire::parse_count(std::string_view(reply).substr(dot + 1), &round))
      return;
    // This copy keeps the box alive if its link is destroyed once mu_ is released. The two locks
    // are never held together here.
    std::shared_ptr<Box> box;
    {
      MutexLock lock(&mu_);
      auto it = boxes_.find(reply.substr(0, dot));
      if (it == boxes_.end()) return;
      box = it->second;
    }
    {
      MutexLock lock(&box->mu);
      box->replies.emplace_back(payload, static_cast<uint32_t>(round));
    }
    box->cv.SignalAll();
  }

 private:
  Mutex mu_;
  uint64_t count_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<Box>> boxes_ GUARDED_BY(mu_);
};

class Loopback : public Transport {
 public:
  int32_t open(const std::string &node, const std::string &service,
               ReceiveQueue *queue) override {
    MutexLock lock(&mu_);
    // Only an added peer can hold the name here; a second registration of this process is turned
    // away earlier, in TAVRO_SERVER_INIT.
    if (peers_.count({node, service})) return TAVRO_E_NAME_IN_USE;
    self_ = {node, service};
    queue_ = queue;
    // The callback may keep this because the Loopback is never destroyed. It goes straight to the
    // inboxes, which take only their own locks, so order_ may call it while mu_ is held.
    order_.open([this](const std::string &reply,
                       const std::string &payload) { inboxes_.deliver(reply, payload); },
                4096);
    return 0;
  }

  // From here on a send to the former name is captured like any other. Peers, captured messages
  // and planned failures stay until forget.
  void close() override {
    MutexLock lock(&mu_);
    self_ = {};
    queue_ = nullptr;
    order_.close();
  }

  int32_t send(const std::string &node, const std::string &service, const char *msg,
               size_t len, int32_t) override {
    ReceiveQueue *q = nullptr;
    {
      MutexLock lock(&mu_);
      // Tested before the destination, so a planned failure hits captured and queued messages
      // alike, and such a message leaves no trace. Sends, posts and stream messages draw on the
      // same count: after fail_sends(2, c) the next two of any kind return c and the third goes
      // through.
      if (fail_count_ > 0) {
        --fail_count_;
        return fail_code_;
      }
      // Peers are not consulted: a message to an added peer is captured too, though the peer
      // answers pings.
      if (!queue_ || Address{node, service} != self_) {
        sent_.emplace_back(msg, msg + len);
        return 0;
      }
      // The pointer outlives the lock because TAVRO_SERVER_INIT passes the queue inside State,
      // which is never destroyed.
      q = queue_;
    }
    std::unique_ptr<Delivery> d = std::make_unique<CopyDelivery>(msg, len);
    // push returns null once the message is queued, else the reason as text. Every reason becomes
    // the same code here, while queue_stream tells a full queue apart.
    return q->push(std::move(d), 0, wire::kind_of(msg)) ? TAVRO_E_REFUSED : 0;
  }

  // The loopback's send waits for nobody already.
  int32_t post(const std::string &node, const std::string &service, const char *msg,
               size_t len, int32_t timeout_ms) override {
    return send(node, service, msg, len, timeout_ms);
  }

  int32_t ping(const std::string &node, const std::string &service, int32_t) override {
    MutexLock lock(&mu_);
    Address a{node, service};
    return (queue_ && a == self_) || peers_.count(a) ? 0 : TAVRO_E_NO_RESPONDER;
  }

  bool version(const std::string &node, uint32_t v[4]) override {
    MutexLock lock(&mu_);
    // A node is known if the registered service or at least one peer lives on it. For an unknown
    // node v is left untouched.
    bool known = (queue_ && node == self_.first);
    for (const Address &p : peers_) known = known || p.first == node;
    if (!known) return false;
    v[0] = TAVRO_VERSION_MAJOR;
    v[1] = TAVRO_VERSION_MINOR;
    v[2] = TAVRO_VERSION_THIRD;
    v[3] = TAVRO_VERSION_FOURTH;
    return true;
  }

  int32_t open_stream(const std::string &node, const std::string &service,
                      std::unique_ptr<StreamLink> *out) override;

  // One stream message: queued for the registered service in its sequence,
  // else captured and acknowledged.
  int32_t stream_publish(const Address &dest, wire::StreamTag tag, const std::string &reply,
                         const char *msg, size_t len) {
    // Set on this function's own copy of the tag, and before admit, since the delivery keeps the
    // same tag for its later acknowledgement or refusal.
    tag.owner = wire::stream_owner(static_cast<int>(wire::kind_of(msg)), reply);
    {
      MutexLock lock(&mu_);
      if (fail_count_ > 0) {
        --fail_count_;
        return fail_code_;
      }
      if (queue_ && dest == self_) return queue_stream(tag, reply, msg, len);
      sent_.emplace_back(msg, msg + len);
    }
    // Sent after mu_ is released. The reply is in the box before publish returns, so next_reply
    // finds it even with a wait of 0.
    inboxes_.deliver(reply, wire::stream_ack(tag.seq));
    return 0;
  }

  Inboxes &inboxes() { return inboxes_; }

  // Admission and queueing stay together under the lock, as on NATS one
  // delivery thread does both, so concurrent streams keep their order.
  int32_t queue_stream(const wire::StreamTag &tag, const std::string &reply, const char *msg,
                       size_t len) REQUIRES(mu_) {
    ReceiveQueue *q = queue_;
    uint64_t epoch = 0;
    // Any other verdict drops this copy of the message, yet the publish still counts as done.
    if (order_.admit(tag, reply, &epoch) != StreamOrder::Verdict::kTake) return 0;
    std::unique_ptr<Delivery> d =
        std::make_unique<CopyStreamDelivery>(msg, len, tag, reply, &order_, q, epoch);
    // The message was admitted before it was queued, so a failed push must be reported to order_,
    // which would otherwise count on a message that nobody will receive. The sender gets 0 all the
    // same: publish does not wait, and the outcome of a stream message travels as a reply.
    const char *refused = q->push(std::move(d), 0, wire::kind_of(msg));
    if (refused)
      order_.not_queued(tag, reply,
                        ReceiveQueue::is_full(refused) ? TAVRO_E_RECEIVER_FULL : TAVRO_E_REFUSED);
    return 0;
  }

  void fail_sends(int n, int32_t code) {
    MutexLock lock(&mu_);
    // A new call replaces what was left of the last one, and n of 0 or less cancels it. A code
    // that is not positive becomes TAVRO_E_TRANSPORT, since 0 would read as success.
    fail_count_ = n > 0 ? n : 0;
    fail_code_ = code > 0 ? code : TAVRO_E_TRANSPORT;
  }

  bool take_sent(std::vector<char> *out) {
    MutexLock lock(&mu_);
    // Plain sends and stream messages share this list, so they come out in the order they were
    // captured.
    if (sent_.empty()) return false;
    *out = std::move(sent_.front());
    sent_.pop_front();
    return true;
  }

  void add_peer(const std::string &node, const std::string &service) {
    MutexLock lock(&mu_);
    peers_.insert({node, service});
  }

  // Registration is ended by transport_reset before this runs.
  void forget() {
    // The inboxes stay, so links still open go on getting replies. fail_code_ may stay as well, as
    // it is read only while fail_count_ is above 0.
    MutexLock lock(&mu_);
    peers_.clear();
    sent_.clear();
    fail_count_ = 0;
  }

 private:
  Mutex mu_;
  StreamOrder order_;  // its own lock; opened and closed under mu_
  Inboxes inboxes_;
  Address self_ GUARDED_BY(mu_);
  ReceiveQueue *queue_ GUARDED_BY(mu_) = nullptr;
  std::set<Address> peers_ GUARDED_BY(mu_);
  std::deque<std::vector<char>> sent_ GUARDED_BY(mu_);
  int fail_count_ GUARDED_BY(mu_) = 0;
  int32_t fail_code_ GUARDED_BY(mu_) = TAVRO_E_TRANSPORT;
};

Loopback &loopback() {
  // Never destroyed, so a link that is closed late in the process can still remove its inbox.
  static Loopback *l = new Loopback;
  return *l;
}

class LoopStreamLink : public StreamLink {
 public:
  explicit LoopStreamLink(Address dest)
      : dest_(std::move(dest)), box_(std::make_shared<Inboxes::Box>()),
        inbox_(loopback().inboxes().add(box_)) {}
  ~LoopStreamLink() override { loopback().inboxes().remove(inbox_); }

  int32_t probe(bool *streams) override {
    // ping gives only 0 or TAVRO_E_NO_RESPONDER, so a probe here always succeeds and every
    // destination takes streams.
    int32_t code = loopback().ping(dest_.first, dest_.second, 0);
    // Captured destinations take every message, as a send to them does.
    if (code == TAVRO_E_NO_RESPONDER) code = 0;
    *streams = true;
    return code;
  }
  int32_t publish(const wire::StreamTag &tag, uint32_t round, const char *msg,
                  size_t len) override {
    return loopback().stream_publish(dest_, tag, inbox_ + "." + std::to_string(round), msg, len);
  }
  bool next_reply(int32_t wait_ms, std::string *payload, uint32_t *round) override {
    MutexLock lock(&box_->mu);
    // The deadline is fixed once, so wake-ups without a reply do not lengthen the wait. The queue
    // is looked at again after the loop, which returns a reply that came just as time ran out;
    // with wait_ms 0 that look is the only one.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (wait_ms > 0 && box_->replies.empty())
      if (!box_->cv.WaitUntil(&box_->mu, until)) break;
    if (box_->replies.empty()) return false;
    *payload = std::move(box_->replies.front().first);
    *round = box_->replies.front().second;
    box_->replies.pop_front();
    return true;
  }
  int32_t send_one(const char *msg, size_t len, int32_t timeout_ms) override {
    return loopback().send(dest_.first, dest_.second, msg, len, timeout_ms);
  }

 private:
  Address dest_;
  // Must stay declared before inbox_, whose initializer registers this box.
  std::shared_ptr<Inboxes::Box> box_;
  std::string inbox_;
};

int32_t Loopback::open_stream(const std::string &node, const std::string &service,
                              std::unique_ptr<StreamLink> *out) {
  *out = std::make_unique<LoopStreamLink>(Address{node, service});
  return 0;
}

}  // namespace

Transport &loopback_transport() { return loopback(); }

}  // namespace tavro

extern "C" void tavro_test_use_loopback(void) {
  tavro::guarded(nullptr, [] { tavro::transport_select(true); });
}

// The frame check of the network applies: a malformed message is logged
// and dropped, as the network side would refuse it.
extern "C" void tavro_test_inject(const char *msg) {
  if (!msg) return;
  tavro::guarded(nullptr, [&] {
    // There is no length argument: the length is read from the message itself, so msg must really
    // hold as many bytes as its size field says.
    size_t len = tavro::rd32(msg + TAVRO_OFF_SIZE);
    std::string why;
    if (tavro::wire::check_frame(msg, len, &why) != 0) {
      tavro::write_log("MSG", tavro::app_name().c_str(), 0, "injected message refused: " + why);
      return;
    }
    std::unique_ptr<tavro::Delivery> d = std::make_unique<tavro::CopyDelivery>(msg, len);
    // Goes directly to the receive queue, past the loopback: the destination in the message is not
    // compared with the registered name, and planned send failures do not apply.
    const char *refused = tavro::transport_queue().push(std::move(d), 0, tavro::wire::kind_of(msg));
    if (refused)
      tavro::write_log("MSG", tavro::app_name().c_str(), 0,
                       std::string("injected message refused: ") + refused);
  });
}

extern "C" void tavro_test_fail_sends(int n, int32_t code) {
  tavro::guarded(nullptr, [&] { tavro::loopback().fail_sends(n, code); });
}

// The copy comes from malloc and belongs to the caller, who releases it with free. The message
// leaves the captured list, so each is returned once.
extern "C" int32_t tavro_test_take_sent(char **msg) {
  if (msg) *msg = nullptr;
  if (!msg) return 0;
  return tavro::guarded(nullptr, 0, [&]() -> int32_t {
    std::vector<char> bytes;
    if (!tavro::loopback().take_sent(&bytes)) return 0;
    *msg = static_cast<char *>(std::malloc(bytes.size()));
    if (!*msg) return 0;
    std::memcpy(*msg, bytes.data(), bytes.size());
    return static_cast<int32_t>(bytes.size());
  });
}

extern "C" void tavro_test_add_peer(const char *node, const char *service) {
  if (!node || !service) return;
  tavro::guarded(nullptr, [&] {
    tavro::loopback().add_peer(tavro::wire::field_name(node), tavro::wire::field_name(service));
  });
}

extern "C" void tavro_test_reset_loopback(void) {
  tavro::guarded(nullptr, [] {
    // The registration goes first, so that nothing is still being queued for it when the lists are
    // cleared. The loopback stays the chosen backend.
    tavro::transport_reset();
    tavro::loopback().forget();
  });
}
