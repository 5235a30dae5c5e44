// Sending on streams as docs/messages.md "Streams" describes: send while
// the window allows, poll, drop what was acknowledged, go back to the first
// failed sequence.
#include "tools/dlgp_sim/reply_streams.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Queues replies per destination and moves each through send, acknowledgement and release. Send
// and Service both go through service(), which opens the stream if needed, sends what the window
// takes, polls, frees acknowledged messages and steps back after a failure. In each queue, next
// divides the messages in flight from those waiting, and each removal must keep it right. A
// message belongs to its queue until it is taken, given up or dropped by the destructor.
std::string keyOf(const ServiceAddress *a) {
  return std::string(a->node, strnlen(a->node, TAVRO_NAME_LEN)) + "/" +
         std::string(a->service, strnlen(a->service, TAVRO_NAME_LEN));
}

// Flow control of the receiver, not a failure of the reply.
bool flowControl(int32_t code) { return code == TAVRO_E_RECEIVER_FULL || code == TAVRO_E_GAP; }

}  // namespace

ReplyStreams::ReplyStreams(int32_t window, int32_t timeoutTenths, std::atomic<uint64_t> *sent,
                           std::atomic<uint64_t> *failed,
                           std::function<void(const std::string &)> log)
    : window_(window), timeout_(timeoutTenths), sent_(sent), failed_(failed), log_(std::move(log)) {}

// Messages still held are freed without being counted; Drain is what counts the leftovers as
// failed.
ReplyStreams::~ReplyStreams() {
  for (auto &[key, d] : dests_) {
    for (Item &item : d.items) TAVRO_SERVER_FREEMSG(item.msg);
    StatusBlock blk;
    if (d.stream) TAVRO_STREAM_CLOSE(d.stream, &blk);
  }
}

void ReplyStreams::logBlock(const char *what, StatusBlock *blk) {
  char *text = nullptr;
  StatusBlock spare;
  TAVRO_ERR_FMTBLK("dlgp_sim", blk, &text, &spare);
  log_(std::string("dlgp_sim: ") + what + ": " + (text ? text : ""));
}

bool ReplyStreams::open(Dest *d) {
  if (d->stream) return true;
  StatusBlock blk;
  TAVRO_STREAM_OPEN(&d->address, window_, timeout_, &d->stream, &blk);
  if (!tavro_failed(&blk)) return true;
  // A null stream marks the destination as not open, so the next service() tries again.
  d->stream = nullptr;
  logBlock("reply stream not opened", &blk);
  return false;
}

void ReplyStreams::giveUp(Dest *d, size_t index, const char *why) {
  // One failure in a hundred is logged, counted over all destinations: the 1st, the 101st and so
  // on.
  if ((*failed_)++ % 100 == 0) log_(std::string("dlgp_sim: reply not sent: ") + why);
  TAVRO_SERVER_FREEMSG(d->items[index].msg);
  d->items.erase(d->items.begin() + static_cast<std::ptrdiff_t>(index));
  // Removing a message in flight shifts the boundary: with next 3, dropping index 1 leaves next 2.
  // Dropping the one at next leaves it alone, and it then names the following message.
  if (index < d->next) d->next--;
}

void ReplyStreams::sendWaiting(Dest *d) {
  while (d->next < d->items.size()) {
    StatusBlock blk;
    uint64_t seq = 0;
    TAVRO_STREAM_SEND(d->stream, d->items[d->next].msg, &seq, &blk);
    if (!tavro_failed(&blk)) {
      d->items[d->next++].seq = seq;
      continue;
    }
    // The message stays queued in both cases; a full window waits for acknowledgements, and a
    // failed stream is dealt with by the poll in service().
    if (blk.code[0] == TAVRO_E_WINDOW_FULL || blk.code[0] == TAVRO_E_STREAM_FAILED) return;
    logBlock("reply refused by the stream", &blk);
    giveUp(d, d->next, "the stream refused it");
  }
}

void ReplyStreams::service(Dest *d, int32_t waitMs) {
  if (d->items.empty() || !open(d)) return;
  sendWaiting(d);
  if (d->next == 0) return;
  uint64_t acked = 0, failedFrom = 0;
  int32_t code = 0;
  StatusBlock blk;
  TAVRO_STREAM_POLL(d->stream, waitMs, &acked, &failedFrom, &code, &blk);
  if (tavro_failed(&blk)) return logBlock("reply stream not polled", &blk);
  // An acknowledgement covers every sequence up to acked: with 4, 5 and 6 in flight and acked 5,
  // two are freed. The test of next matters because a message never sent has seq 0 and would pass
  // as acknowledged.
  while (d->next > 0 && d->items.front().seq <= acked) {
    d->failedRounds = 0;
    (*sent_)++;
    TAVRO_SERVER_FREEMSG(d->items.front().msg);
    d->items.pop_front();
    d->next--;
  }
  if (failedFrom == 0) return;
  // Finds the first message to send again. With 6, 7 and 8 in flight and failedFrom 7, index is 1.
  size_t index = 0;
  while (index < d->next && d->items[index].seq < failedFrom) index++;
  StatusBlock why;
  TAVRO_SERVER_INITBLK(&why);
  TAVRO_SERVER_LDBLK(12, code, &why);
  // Flow control costs the message no try; a full receiver gets a short pause before the resend.
  if (flowControl(code)) {
    if (code == TAVRO_E_RECEIVER_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else if (code == TAVRO_E_REFUSED && index < d->next) {
    // The third refusal drops this message alone, and index then names the one after it.
    if (++d->items[index].tries >= kMaxTries) {
      logBlock("reply given up", &why);
      giveUp(d, index, "the destination refused it at every try");
    }
  } else if (++d->failedRounds >= kMaxTries) {
    logBlock("replies given up", &why);
    while (!d->items.empty()) giveUp(d, 0, "the destination failed at every try");
    d->failedRounds = 0;
    // The queue is empty now, so the old position no longer exists.
    index = 0;
  }
  TAVRO_STREAM_RESET(d->stream, failedFrom, &blk);
  if (tavro_failed(&blk)) return logBlock("reply stream not reset", &blk);
  // Messages from index on count as waiting again, and the next sendWaiting gives them new
  // sequences. This follows a successful reset; otherwise next stays where it was.
  d->next = index;
}

void ReplyStreams::Send(char *msg, const std::atomic<int> &stop) {
  const ServiceAddress *dest = TAVRO_SERVER_MSGDEST(msg);
  // References to map elements stay valid when others are added, and no entry is ever erased.
  Dest &d = dests_[keyOf(dest)];
  d.address = *dest;
  d.items.push_back(Item{msg, 0, 0});
  service(&d, 0);
  const size_t bound = 2 * static_cast<size_t>(window_);
  // With a window of 8 this waits while 16 or more are held. Without a stream, the first turn only
  // retries the open; later ones drop the oldest reply.
  for (int spins = 0; d.items.size() >= bound && !stop; spins++) {
    service(&d, 10);
    // A destination that cannot be opened holds its replies no longer.
    if (!d.stream && spins > 0) giveUp(&d, 0, "no stream to its destination");
  }
}

void ReplyStreams::Service(int32_t waitMs) {
  for (auto &[key, d] : dests_) {
    service(&d, d.next > 0 ? waitMs : 0);
    // The wait is spent once, so several busy destinations do not add up their delays.
    if (d.next > 0) waitMs = 0;
  }
}

void ReplyStreams::Drain(int64_t limitMs, const std::atomic<int> &stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (Held() > 0 && !stop && std::chrono::steady_clock::now() < until) {
    Service(10);
    for (auto &[key, d] : dests_)
      if (!d.stream) while (!d.items.empty()) giveUp(&d, 0, "no stream to its destination");
  }
  // Reached on success, stop or timeout alike; after success the queues are already empty.
  for (auto &[key, d] : dests_)
    while (!d.items.empty()) giveUp(&d, 0, "not taken before the end");
}

size_t ReplyStreams::Held() const {
  size_t n = 0;
  for (const auto &[key, d] : dests_) n += d.items.size();
  return n;
}
