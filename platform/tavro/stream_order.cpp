#include "platform/tavro/stream_order.h"

#include <chrono>
#include <utility>

#include "platform/tavro/tavro.h"

namespace tavro {
namespace {

// Acknowledgements wait this long for more to join them while the
// application is busy; a sender's window covers far more than this.
constexpr auto kAckIdle = std::chrono::milliseconds(1);

}  // namespace

StreamOrder::~StreamOrder() { close(); }

void StreamOrder::open(Publish publish, size_t max_streams) {
  close();
  MutexLock lock(&mu_);
  publish_ = std::move(publish);
  max_streams_ = max_streams ? max_streams : 1;
  running_ = true;
  thread_ = std::thread([this] { flusher(); });
}

void StreamOrder::close() {
  flush();
  std::thread t;
  {
    MutexLock lock(&mu_);
    running_ = false;
    t.swap(thread_);
  }
  cv_.SignalAll();
  if (t.joinable()) t.join();
  MutexLock lock(&mu_);
  streams_.clear();
  pending_.clear();
  publish_ = nullptr;
}

// An id holds no '\n', so the key splits one way only.
std::string StreamOrder::key_of(const wire::StreamTag &tag) { return tag.id + '\n' + tag.owner; }

// The table is bounded: past max_streams the stream used least recently is
// forgotten. Forgetting is safe (see the header): at worst its sender goes
// back once.
StreamOrder::Stream &StreamOrder::stream_locked(const wire::StreamTag &tag) {
  std::string key = key_of(tag);
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    if (streams_.size() >= max_streams_) {
      auto oldest = streams_.begin();
      for (auto i = streams_.begin(); i != streams_.end(); ++i)
        if (i->second.last_use < oldest->second.last_use) oldest = i;
      streams_.erase(oldest);
    }
    it = streams_.emplace(std::move(key), Stream{}).first;
    it->second.expected = tag.acked + 1;
    it->second.acked = tag.acked;
  }
  Stream &s = it->second;
  // The sender saw more acknowledged than this table knows of: the table
  // forgot the stream, or a process of this name before this one took
  // them (its acknowledgements reached the sender after this process saw
  // older messages of the stream). Only the owner can say so: a stranger
  // who writes another kind or inbox has a stream of its own.
  if (tag.acked >= s.expected) {
    s.expected = tag.acked + 1;
    s.acked = tag.acked;
  }
  s.last_use = ++uses_;
  return s;
}

void StreamOrder::nak_once_locked(Stream &s, const std::string &reply, int32_t code, Outbox *out) {
  if (s.nak_expected == s.expected && s.nak_reply == reply) return;
  s.nak_expected = s.expected;
  s.nak_reply = reply;
  out->emplace_back(reply, wire::stream_nak(s.expected, code));
}

StreamOrder::Verdict StreamOrder::admit(const wire::StreamTag &tag, const std::string &reply,
                                        uint64_t *epoch) {
  Outbox out;
  Verdict v;
  {
    MutexLock lock(&mu_);
    Stream &s = stream_locked(tag);
    if (epoch) *epoch = s.epoch;
    if (tag.seq == s.expected) {
      ++s.expected;
      v = Verdict::kTake;
    } else if (tag.seq < s.expected) {
      if (tag.seq <= s.acked) out.emplace_back(reply, wire::stream_ack(s.acked));
      v = Verdict::kDuplicate;
    } else {
      nak_once_locked(s, reply, TAVRO_E_GAP, &out);
      v = Verdict::kGap;
    }
  }
  send(out);
  return v;
}

void StreamOrder::not_queued(const wire::StreamTag &tag, const std::string &reply, int32_t code) {
  Outbox out;
  {
    MutexLock lock(&mu_);
    Stream &s = stream_locked(tag);
    if (s.expected == tag.seq + 1) s.expected = tag.seq;
    nak_once_locked(s, reply, code, &out);
  }
  send(out);
}

bool StreamOrder::rewind(const wire::StreamTag &tag, uint64_t epoch, const std::string &reply) {
  MutexLock lock(&mu_);
  auto it = streams_.find(key_of(tag));
  if (it == streams_.end()) return true;
  Stream &s = it->second;
  if (s.epoch != epoch || tag.seq >= s.expected) return false;
  s.expected = tag.seq;
  ++s.epoch;
  // The refusal stands for this round: a gap behind it is not refused again.
  s.nak_expected = tag.seq;
  s.nak_reply = reply;
  return true;
}

bool StreamOrder::stale(const wire::StreamTag &tag, uint64_t epoch) {
  MutexLock lock(&mu_);
  auto it = streams_.find(key_of(tag));
  return it == streams_.end() || it->second.epoch != epoch;
}

void StreamOrder::tell(const std::string &reply, const std::string &payload) {
  send(Outbox{{reply, payload}});
}

void StreamOrder::taken(const wire::StreamTag &tag, const std::string &reply, bool batch_ended) {
  {
    MutexLock lock(&mu_);
    if (!running_) return;
    std::string key = key_of(tag);
    uint64_t seq = tag.seq;
    Pending &p = pending_[key];
    if (seq > p.seq) p = Pending{seq, reply};
    auto it = streams_.find(key);
    if (it != streams_.end() && seq > it->second.acked) it->second.acked = seq;
  }
  if (batch_ended)
    flush();
  else
    cv_.SignalAll();
}

void StreamOrder::flush() {
  Outbox out;
  {
    MutexLock lock(&mu_);
    for (auto &[id, p] : pending_) out.emplace_back(std::move(p.reply), wire::stream_ack(p.seq));
    pending_.clear();
  }
  send(out);
}

// Publishing happens outside the lock: it may wait on a socket.
void StreamOrder::send(const Outbox &out) {
  if (out.empty()) return;
  Publish publish;
  {
    MutexLock lock(&mu_);
    publish = publish_;
  }
  if (!publish) return;
  for (const auto &[reply, payload] : out)
    if (!reply.empty()) publish(reply, payload);
}

void StreamOrder::flusher() {
  MutexLock lock(&mu_);
  while (running_) {
    while (running_ && pending_.empty()) cv_.Wait(&mu_);
    if (!running_) break;
    auto idle_end = std::chrono::steady_clock::now() + kAckIdle;
    while (running_ && cv_.WaitUntil(&mu_, idle_end)) {
    }
    mu_.Unlock();
    flush();
    mu_.Lock();
  }
}

}  // namespace tavro
