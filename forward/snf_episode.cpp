// The SnF episode's three fields under its lock.
#include "forward/snf_episode.h"

bool InCatchUp(const EpisodeState &s, uint32_t transNum) {
  return s.active && s.retryTransNum == 0 && s.referenceTransNum != 0 &&
         transNum < s.referenceTransNum;
}

// With reference 100, record 99 is still catch-up and 100 ends it. A reference of 0, nothing
// queued during the retry, is reached by any number.
bool EndsCatchUp(const EpisodeState &s, uint32_t transNum) {
  return s.active && s.retryTransNum == 0 && transNum >= s.referenceTransNum;
}

bool SnfEpisode::FailedSend(uint32_t transNum) {
  tavro::MutexLock hold(&mu_);
  // A further failure keeps the reference gathered so far.
  if (state_.active) return false;
  state_ = EpisodeState{true, transNum, 0};
  return true;
}

void SnfEpisode::Queued(uint32_t transNum) {
  tavro::MutexLock hold(&mu_);
  // After the first success the reference stands still, so the catch-up has a fixed end however
  // many records are queued later.
  if (state_.active && state_.retryTransNum != 0) state_.referenceTransNum = transNum;
}

EpisodeStep SnfEpisode::Sent(uint32_t transNum, uint32_t *reference) {
  tavro::MutexLock hold(&mu_);
  *reference = state_.referenceTransNum;
  if (!state_.active) return EpisodeStep::kNone;
  // The first success ends the retry, never the episode.
  if (state_.retryTransNum != 0) {
    state_.retryTransNum = 0;
    return EpisodeStep::kFirstSuccess;
  }
  if (transNum < state_.referenceTransNum) return EpisodeStep::kNone;
  // This clears the reference too, hence the earlier copy to the caller, and lets the next failure
  // start an episode.
  state_ = EpisodeState{};
  return EpisodeStep::kEnded;
}

EpisodeState SnfEpisode::State() const {
  tavro::MutexLock hold(&mu_);
  return state_;
}
