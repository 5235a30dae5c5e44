// The sending side of one stream: sequences, the window in flight, what
// was acknowledged and what failed. The application holds the messages;
// on a failure it resets the stream to the first failed sequence and sends
// again from there (go-back-N). A destination that does not take streams
// is sent one message at a time, acknowledged before the next goes.
#ifndef TAVRO_STREAM_SENDER_H
#define TAVRO_STREAM_SENDER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/tavro/transport.h"

namespace tavro {

struct StreamState {
  uint64_t acked = 0;        // every sequence up to this one was taken
  uint64_t failed_from = 0;  // 0, or the first sequence to send again
  int32_t code = 0;          // why it failed (facility 12)
};

class StreamSender {
 public:
  StreamSender(std::unique_ptr<StreamLink> link, uint32_t window, int32_t timeout_ms);
  // Sends msg as the next sequence, written to *seq, without waiting.
  // TAVRO_E_WINDOW_FULL when window messages are unacknowledged,
  // TAVRO_E_STREAM_FAILED when a failure waits for reset(). A failure of
  // the destination is reported by poll(), not here.
  int32_t send(const char *msg, size_t len, uint64_t *seq);
  // Takes in what came back, waiting up to wait_ms for news when none is
  // there and messages are in flight.
  StreamState poll(int32_t wait_ms);
  // The next send is sequence from (1 to the next unsent one).
  int32_t reset(uint64_t from);
  // Whether the destination takes streams, asking it when not known; 0 or
  // the code of a probe that got no answer.
  int32_t probe(bool *streams);

 private:
  enum class Mode { kUnknown, kStreams, kOneAtATime };
  struct InFlight {
    uint64_t seq;
    int64_t deadline_ms;
  };
  void take_replies(int32_t wait_ms);
  void take_reply(const std::string &payload, uint32_t round);
  void acknowledge(uint64_t seq);
  void check_deadline();
  void fail(uint64_t from, int32_t code);
  int32_t send_one(const char *msg, size_t len, uint64_t seq);
  int64_t next_deadline() const;
  uint64_t unacknowledged() const;

  std::unique_ptr<StreamLink> link_;
  std::string id_;
  uint32_t window_;
  int32_t timeout_ms_;
  Mode mode_ = Mode::kUnknown;
  uint32_t round_ = 0;  // advanced by reset(); a refusal of an older round is stale
  uint64_t next_ = 1;
  uint64_t sent_ = 0;  // the highest sequence ever sent; no ack may pass it
  StreamState state_;
  std::deque<InFlight> in_flight_;  // by sequence
};

// A new stream id: 128 random bits, unique across processes and restarts
// and not to be guessed.
std::string new_stream_id();

}  // namespace tavro

#endif
