// The receiving side of streams, whatever the transport: which sequence
// each stream expects next, what its application has taken, and the
// acknowledgements, coalesced, that go back to its sender.
//
// A message is admitted only when its sequence is the one its stream
// expects, so what the application is handed is in sequence, without
// duplicates and without gaps. A stream the table does not know (a new
// sender, a table that restarted or forgot it) starts at the sequence
// after the one its sender says was acknowledged: nothing before it can be
// missing, since the sender saw it taken.
//
// Streams are kept by owner and id (wire::StreamTag::owner): whoever copies
// a stream's id from the wire but sends on another kind's subject or asks
// for the acknowledgements elsewhere opens a stream of its own and moves
// nobody else's.
#ifndef TAVRO_STREAM_ORDER_H
#define TAVRO_STREAM_ORDER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/tavro/mutex.h"
#include "platform/tavro/stream_wire.h"

namespace tavro {

class StreamOrder {
 public:
  // Sends payload to a sender's reply subject; may run on any thread.
  using Publish = std::function<void(const std::string &reply, const std::string &payload)>;
  enum class Verdict { kTake, kDuplicate, kGap };

  ~StreamOrder();
  // A fresh table whose replies go through publish; starts the thread that
  // sends acknowledgements after a short idle.
  void open(Publish publish, size_t max_streams);
  // Sends what is pending, stops the thread, forgets every stream.
  void close();
  // The verdict on one arriving message. kTake admits it: the stream then
  // expects the next sequence. A duplicate of an acknowledged message is
  // acknowledged again; a gap is refused (once per sender round).
  // *epoch (when given) is the stream's epoch at admission, for rewind and
  // stale.
  Verdict admit(const wire::StreamTag &tag, const std::string &reply,
                uint64_t *epoch = nullptr);
  // The application refused a message it was handed (admitted in epoch):
  // the stream expects that sequence again, and its messages admitted
  // before, still queued behind it, turn stale. True when the sender is to
  // be told: the first refusal of the epoch (a later one of a higher
  // sequence is covered by it), or a stream the table no longer knows.
  bool rewind(const wire::StreamTag &tag, uint64_t epoch, const std::string &reply);
  // Whether a message admitted in epoch is no longer to be handed out: its
  // stream was rewound since, or forgotten. Such a message is dropped
  // without a reply; its sender sends it again after the refusal.
  bool stale(const wire::StreamTag &tag, uint64_t epoch);
  // Sends one payload to a reply subject through publish.
  void tell(const std::string &reply, const std::string &payload);
  // The receive queue did not take an admitted message: the stream expects
  // it again and its sender is told why.
  void not_queued(const wire::StreamTag &tag, const std::string &reply, int32_t code);
  // The application has taken the tag's message: acknowledged at the next flush,
  // at once when batch_ended (nothing else is waiting to be received).
  void taken(const wire::StreamTag &tag, const std::string &reply, bool batch_ended);
  // Sends every pending acknowledgement.
  void flush();

 private:
  struct Stream {
    uint64_t expected = 1;
    uint64_t acked = 0;        // acknowledged to the sender
    uint64_t nak_expected = 0; // the last refusal sent, to send it once
    std::string nak_reply;
    uint64_t last_use = 0;
    uint64_t epoch = 0;        // rewinds so far
  };
  struct Pending {
    uint64_t seq;
    std::string reply;
  };
  using Outbox = std::vector<std::pair<std::string, std::string>>;

  // The table's key of a stream: its id and its owner.
  static std::string key_of(const wire::StreamTag &tag);
  Stream &stream_locked(const wire::StreamTag &tag) REQUIRES(mu_);
  void nak_once_locked(Stream &s, const std::string &reply, int32_t code, Outbox *out)
      REQUIRES(mu_);
  void send(const Outbox &out) EXCLUDES(mu_);
  void flusher() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  Publish publish_ GUARDED_BY(mu_);
  size_t max_streams_ GUARDED_BY(mu_) = 1;
  uint64_t uses_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Stream> streams_ GUARDED_BY(mu_);
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace tavro

#endif
