// The replies of dlgp_sim on ordered streams of the messaging library, one
// per destination, up to a window of them in flight. A reply is kept until
// its destination has taken it (the stream's acknowledgement) and is sent
// again after a failure. A reply the destination refused kMaxTries times
// is given up and counted as failed; so is every reply held for a
// destination that failed kMaxTries rounds in a row without taking one
// (nobody serves it, it does not answer). A destination whose library takes no streams gets the
// replies one at a time through the same calls. Used by one thread.
#ifndef TOOLS_DLGP_SIM_REPLY_STREAMS_H
#define TOOLS_DLGP_SIM_REPLY_STREAMS_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "platform/tavro/tavro.h"

class ReplyStreams {
 public:
  static constexpr int32_t kMaxTries = 3;

  // window: messages in flight per destination; timeoutTenths: how long
  // one may wait for its acknowledgement. sent and failed count the
  // replies taken and given up; log writes a line.
  ReplyStreams(int32_t window, int32_t timeoutTenths, std::atomic<uint64_t> *sent,
               std::atomic<uint64_t> *failed, std::function<void(const std::string &)> log);
  ~ReplyStreams();
  ReplyStreams(const ReplyStreams &) = delete;
  ReplyStreams &operator=(const ReplyStreams &) = delete;

  // Takes msg (freed here once taken or given up) and sends it when its
  // destination's window allows; waits while twice the window of the
  // destination's replies are held, unless stop is set.
  void Send(char *msg, const std::atomic<int> &stop);
  // Sends what waits and reads acknowledgements and failures of every
  // destination, waiting up to waitMs for news of the first that has
  // replies in flight.
  void Service(int32_t waitMs);
  // Services until every reply was taken or given up, stop is set or
  // limitMs passed; what is left then counts as failed.
  void Drain(int64_t limitMs, const std::atomic<int> &stop);
  // Replies held: in flight or waiting to be sent.
  size_t Held() const;

 private:
  struct Item {
    char *msg;
    uint64_t seq;  // of its last send
    int32_t tries;
  };
  struct Dest {
    ServiceAddress address{};
    TavroStream *stream = nullptr;
    std::deque<Item> items;  // oldest first; items[0..next) are in flight
    size_t next = 0;
    int32_t failedRounds = 0;  // failures in a row with nothing taken
  };

  bool open(Dest *d);
  void sendWaiting(Dest *d);
  void service(Dest *d, int32_t waitMs);
  void giveUp(Dest *d, size_t index, const char *why);
  void logBlock(const char *what, StatusBlock *blk);

  int32_t window_;
  int32_t timeout_;
  std::atomic<uint64_t> *sent_;
  std::atomic<uint64_t> *failed_;
  std::function<void(const std::string &)> log_;
  std::map<std::string, Dest> dests_;
};

#endif
