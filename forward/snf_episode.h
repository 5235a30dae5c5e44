// The SnF episode of one destination: it begins with the first failed send
// and ends when a forwarded record's transaction number reaches the
// reference, the last record queued before the first successful resend.
// The ForwardThread starts and advances it; the storing path moves the
// reference. Its three fields change together under one lock, so a
// record noted while an episode starts is never lost to the start.
#ifndef FORWARD_SNF_EPISODE_H
#define FORWARD_SNF_EPISODE_H

#include <cstdint>

#include "platform/tavro/mutex.h"

// A copy of the fields. retryTransNum is the record whose failed send
// started the episode (0 once it has been sent); referenceTransNum the
// last record queued while retryTransNum was set.
struct EpisodeState {
  bool active = false;
  uint32_t retryTransNum = 0;
  uint32_t referenceTransNum = 0;
};

// True for a record of the catch-up: after the first successful resend and
// before the reference. Such a record may carry the forward address.
bool InCatchUp(const EpisodeState &s, uint32_t transNum);
// True when forwarding transNum would end the episode's catch-up.
bool EndsCatchUp(const EpisodeState &s, uint32_t transNum);

// What a successful send did to the episode.
enum class EpisodeStep { kNone, kFirstSuccess, kEnded };

class SnfEpisode {
 public:
  // A failed send of transNum: starts an episode unless one is under way.
  // True when it started one.
  bool FailedSend(uint32_t transNum) EXCLUDES(mu_);
  // The storing path queued transNum: while the retry is pending, it
  // becomes the reference.
  void Queued(uint32_t transNum) EXCLUDES(mu_);
  // A successful send of transNum. *reference gets the reference the step
  // was decided with (for the log line).
  EpisodeStep Sent(uint32_t transNum, uint32_t *reference) EXCLUDES(mu_);
  EpisodeState State() const EXCLUDES(mu_);

 private:
  mutable tavro::Mutex mu_;
  EpisodeState state_ GUARDED_BY(mu_);
};

#endif
