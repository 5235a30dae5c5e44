// What a ForwardThread does with one stored record, decided from the
// record and the thread's state alone, the same for a record sent one at a
// time and for one sent through the window: drop it (malformed, or older
// than the age limit), obey it (a pause record, never sent), or send it,
// with the store address or, in an SnF catch-up, the forward address.
#ifndef FORWARD_RECORD_DECISION_H
#define FORWARD_RECORD_DECISION_H

#include <cstdint>

#include "forward/snf_episode.h"

enum class RecordAction { kDropMalformed, kDropOld, kPause, kSend };

// Seconds below the age limit at which a run of discards ends.
constexpr int32_t kDiscardMargin = 10;

// What the decision is taken from besides the record.
struct RecordContext {
  uint32_t now;           // seconds, the library's clock
  int32_t limitSeconds;   // the age limit
  bool discarding;        // a record was dropped for its age, and none
                          // well within the limit has been met since
  EpisodeState episode;
  bool episodeEndInFlight;  // the record that ends the catch-up is on its
                            // way (window): those behind it are not catch-up
};

struct RecordDecision {
  RecordAction action = RecordAction::kDropMalformed;
  uint32_t storeTime = 0;
  uint32_t transNum = 0;
  // The record belongs to the catch-up: it carries the forward address
  // when the client's library takes it.
  bool catchUp = false;
  // Sending it ends the catch-up (the window sends those behind it as
  // after the episode).
  bool endsCatchUp = false;
  bool discarding = false;  // the thread's discarding state after it
};

// A record too short for its header, or whose message header gives a size
// beyond the record, is malformed: sending it would read past the record.
// A record exactly limitSeconds old is still sent.
RecordDecision DecideRecord(const char *record, uint32_t length, const RecordContext &context);

#endif
