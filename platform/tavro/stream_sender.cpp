#include "platform/tavro/stream_sender.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/tavro/internal.h"
#include "platform/tavro/receive_queue.h"
#include "platform/tavro/reject_log.h"

namespace tavro {

namespace {

// One line a period for the streams of this process, whoever sent what
// they refuse: a flood of forged acknowledgements costs no more.
RejectLog &refusal_log() {
  static RejectLog *log = new RejectLog;
  return *log;
}

}  // namespace

// 128 bits from the kernel's generator: an id nobody can guess, so no one
// who has not seen a stream can name it. /dev/urandom is the fallback for
// a kernel without getrandom.
std::string new_stream_id() {
  unsigned char r[16];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof r) {
    FILE *f = std::fopen("/dev/urandom", "rb");
    got = f ? std::fread(r, 1, sizeof r, f) : 0;
    if (f) std::fclose(f);
    if (got < sizeof r) throw std::runtime_error("no random source for a stream id");
  }
  char id[2 * sizeof r + 1];
  for (size_t i = 0; i < sizeof r; ++i) std::snprintf(id + 2 * i, 3, "%02x", r[i]);
  return id;
}

StreamSender::StreamSender(std::unique_ptr<StreamLink> link, uint32_t window, int32_t timeout_ms)
    : link_(std::move(link)), id_(new_stream_id()), window_(window ? window : 1),
      timeout_ms_(timeout_ms > 0 ? timeout_ms : 1) {}

int32_t StreamSender::send(const char *msg, size_t len, uint64_t *seq) {
  take_replies(0);
  check_deadline();
  if (state_.failed_from) return TAVRO_E_STREAM_FAILED;
  if (unacknowledged() >= window_) return TAVRO_E_WINDOW_FULL;
  uint64_t s = next_++;
  *seq = s;
  // Taken already, before a reset went back past it: nothing to send.
  if (s <= state_.acked) return 0;
  bool streams = false;
  if (int32_t code = probe(&streams)) {
    fail(s, code);
    return 0;
  }
  if (mode_ == Mode::kOneAtATime) return send_one(msg, len, s);
  wire::StreamTag tag{id_, s, state_.acked};
  if (int32_t code = link_->publish(tag, round_, msg, len)) {
    fail(s, code);
    return 0;
  }
  in_flight_.push_back(InFlight{s, steady_ms() + timeout_ms_});
  sent_ = std::max(sent_, s);
  return 0;
}

// As TAVRO_SERVER_SEND sends: the receiving library of that kind reads the
// sender's time-out from the header, so a copy carries it; the
// application's bytes stay as they are.
int32_t StreamSender::send_one(const char *msg, size_t len, uint64_t seq) {
  std::vector<char> copy(msg, msg + len);
  wr32(copy.data() + TAVRO_OFF_TIMEOUT, static_cast<uint32_t>(timeout_ms_));
  int32_t code = link_->send_one(copy.data(), copy.size(), timeout_ms_);
  sent_ = std::max(sent_, seq);
  if (code == 0)
    acknowledge(seq);
  else
    fail(seq, code);
  return 0;
}

StreamState StreamSender::poll(int32_t wait_ms) {
  int64_t until = steady_ms() + std::max(wait_ms, 0);
  uint64_t acked_before = state_.acked;
  for (;;) {
    take_replies(0);
    check_deadline();
    bool idle = unacknowledged() == 0;
    if (state_.failed_from || idle || state_.acked != acked_before) break;
    int64_t left = std::min(until, next_deadline()) - steady_ms();
    if (left <= 0) {
      if (steady_ms() >= until) break;
      continue;  // a deadline passed: check_deadline reports it
    }
    take_replies(static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)));
  }
  return state_;
}

int32_t StreamSender::reset(uint64_t from) {
  if (from < 1 || from > next_) return TAVRO_E_ARG;
  // A full queue or a gap says the receiver takes streams; anything else
  // may mean another receiver now, so the next send asks again.
  if (state_.code != TAVRO_E_RECEIVER_FULL && state_.code != TAVRO_E_GAP) mode_ = Mode::kUnknown;
  next_ = from;
  state_.failed_from = 0;
  state_.code = 0;
  ++round_;
  while (!in_flight_.empty() && in_flight_.back().seq >= from) in_flight_.pop_back();
  return 0;
}

int32_t StreamSender::probe(bool *streams) {
  if (mode_ == Mode::kUnknown) {
    bool takes = false;
    if (int32_t code = link_->probe(&takes)) return code;
    mode_ = takes ? Mode::kStreams : Mode::kOneAtATime;
  }
  *streams = mode_ == Mode::kStreams;
  return 0;
}

void StreamSender::take_replies(int32_t wait_ms) {
  std::string payload;
  uint32_t round = 0;
  if (!link_->next_reply(wait_ms, &payload, &round)) return;
  do {
    take_reply(payload, round);
  } while (link_->next_reply(0, &payload, &round));
}

void StreamSender::take_reply(const std::string &payload, uint32_t round) {
  wire::StreamReply r = wire::parse_stream_reply(payload.data(), payload.size());
  switch (r.kind) {
    case wire::StreamReply::kAck:
      // Nobody can have taken what was never sent: such an acknowledgement
      // is forged or confused, and would make the application drop
      // messages that no receiver has.
      if (r.seq > sent_) {
        refusal_log().note(id_, "stream " + id_ + ": acknowledgement of sequence " +
                                    std::to_string(r.seq) + " refused, only " +
                                    std::to_string(sent_) + " were sent");
        return;
      }
      acknowledge(r.seq);  // cumulative, and true of every round
      return;
    case wire::StreamReply::kNak:
      if (round == round_ && r.seq > state_.acked && r.seq < next_) fail(r.seq, r.code);
      return;
    case wire::StreamReply::kPlainAck:
    case wire::StreamReply::kPlainRefused:
      // A receiver that does not take streams answered: it cannot have
      // kept the order, so everything unacknowledged goes again.
      if (round == round_) {
        mode_ = Mode::kUnknown;
        fail(state_.acked + 1, TAVRO_E_REFUSED);
      }
      return;
    case wire::StreamReply::kUnknown:
      return;
  }
}

void StreamSender::acknowledge(uint64_t seq) {
  if (seq <= state_.acked) return;
  state_.acked = seq;
  while (!in_flight_.empty() && in_flight_.front().seq <= seq) in_flight_.pop_front();
  if (state_.failed_from && state_.failed_from <= seq)
    state_.failed_from = std::min(seq + 1, next_);
}

void StreamSender::check_deadline() {
  if (in_flight_.empty() || steady_ms() < in_flight_.front().deadline_ms) return;
  fail(state_.acked + 1, TAVRO_E_TIMEOUT);
  // Reported once: the next time-out counts from the next send.
  in_flight_.clear();
}

void StreamSender::fail(uint64_t from, int32_t code) {
  if (state_.failed_from && state_.failed_from <= from) return;
  state_.failed_from = from;
  state_.code = code;
}

// After a reset below what was acknowledged, the acknowledgement runs
// ahead of the next send.
uint64_t StreamSender::unacknowledged() const {
  return next_ - 1 > state_.acked ? next_ - 1 - state_.acked : 0;
}

int64_t StreamSender::next_deadline() const {
  return in_flight_.empty() ? INT64_MAX : in_flight_.front().deadline_ms;
}

}  // namespace tavro
