// The record file of dlgp_sim: one line per reply made, saying whether its
// send succeeded, and the totals at exit. A fault test compares it with
// what the client received: every reply sent with success must arrive.
#ifndef TOOLS_DLGP_SIM_REPLY_RECORD_H
#define TOOLS_DLGP_SIM_REPLY_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/tavro/mutex.h"
#include "platform/tavro/tavro.h"

// What the record says of one reply.
struct ReplyMade {
  int32_t listId = 0;
  ServiceAddress reqSrc{};
  bool declared = false;  // UNS; else GET
  uint64_t number = 0;    // the poll's reply number (1 first)
  uint32_t trans = 0;     // its transaction number
  bool sent = false;
  int32_t code = 0;       // the send's failure code; 0 when sent
};

class ReplyRecord {
 public:
  ReplyRecord() = default;
  ~ReplyRecord();
  ReplyRecord(const ReplyRecord &) = delete;
  ReplyRecord &operator=(const ReplyRecord &) = delete;

  // Appends to path; false with *error when it cannot be opened.
  bool Open(const std::string &path, std::string *error);
  // Counts the reply and, when open, writes its line and flushes it, so a
  // killed gateway leaves every line but the one it was writing. False
  // once a line could not be written (the record is then closed).
  bool Note(const ReplyMade &r);
  // "totals made=N sent=S failed=F": written to the record and returned.
  std::string Close();

  uint64_t Sent() const {
    tavro::MutexLock g(&mu_);
    return sent_;
  }
  uint64_t Failed() const {
    tavro::MutexLock g(&mu_);
    return failed_;
  }

 private:
  mutable tavro::Mutex mu_;
  FILE *file_ GUARDED_BY(mu_) = nullptr;
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t failed_ GUARDED_BY(mu_) = 0;
};

#endif
