// The SnF episode's steps, from the first failed send to the reference.
#include "forward/snf_episode.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

void expectState(const SnfEpisode &e, bool active, uint32_t retry, uint32_t reference) {
  EpisodeState s = e.State();
  EXPECT_EQ(s.active, active);
  EXPECT_EQ(s.retryTransNum, retry);
  EXPECT_EQ(s.referenceTransNum, reference);
}

TEST(SnfEpisode, FromTheFirstFailureToTheReference) {
  SnfEpisode e;
  uint32_t reference = 99;
  e.Queued(5);  // no episode: nothing to note
  expectState(e, false, 0, 0);
  EXPECT_EQ(e.Sent(5, &reference), EpisodeStep::kNone);

  EXPECT_TRUE(e.FailedSend(10));
  EXPECT_FALSE(e.FailedSend(10));  // one episode, one start
  e.Queued(11);
  e.Queued(12);
  expectState(e, true, 10, 12);  // the last queued during the outage

  EXPECT_EQ(e.Sent(10, &reference), EpisodeStep::kFirstSuccess);
  EXPECT_EQ(reference, 12u);
  e.Queued(13);  // after the first resend: the reference stays
  expectState(e, true, 0, 12);
  EXPECT_EQ(e.Sent(11, &reference), EpisodeStep::kNone);
  EXPECT_EQ(e.Sent(12, &reference), EpisodeStep::kEnded);
  EXPECT_EQ(reference, 12u);
  expectState(e, false, 0, 0);
}

// Nothing queued during the outage: the episode ends at the second success.
TEST(SnfEpisode, WithoutAReferenceEndsAtTheSecondSuccess) {
  SnfEpisode e;
  uint32_t reference = 0;
  e.FailedSend(7);
  EXPECT_EQ(e.Sent(7, &reference), EpisodeStep::kFirstSuccess);
  EXPECT_EQ(e.Sent(8, &reference), EpisodeStep::kEnded);
  EXPECT_EQ(reference, 0u);
}

}  // namespace
