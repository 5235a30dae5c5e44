// The table of posts waiting for their answers: settled by number once,
// expired by deadline, and bounded, the oldest going out as unanswered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tavro/posted_sends.h"

namespace {

// Reduces the entries to their what, in the order the table reported them, so one vector
// comparison checks which posts left and in what sequence.
std::vector<std::string> whats(const std::vector<tavro::PostedSends::Unanswered> &u) {
  std::vector<std::string> out;
  for (const auto &p : u) out.push_back(p.what);
  return out;
}

TEST(PostedSends, AnswersSettleOnceAndDeadlinesExpireTheRest) {
  tavro::PostedSends posts;
  std::vector<tavro::PostedSends::Unanswered> dropped;
  // The deadlines 100, 300 and 200 deliberately differ from the order of adding, so expiry has to
  // go by deadline.
  uint64_t a = posts.add("a", "N/A", 100, &dropped);
  uint64_t b = posts.add("b", "N/B", 300, &dropped);
  uint64_t c = posts.add("c", "N/C", 200, &dropped);
  EXPECT_TRUE(dropped.empty());
  tavro::PostedSends::Unanswered got;
  ASSERT_TRUE(posts.settle(b, &got));
  EXPECT_EQ(got.what, "b");
  EXPECT_EQ(got.to, "N/B");
  EXPECT_FALSE(posts.settle(b, &got)) << "an answer counts once";
  EXPECT_EQ(whats(posts.expire(99)), std::vector<std::string>{});
  // At 250 the deadlines 100 and 200 have passed. b is missing because it was settled, and its 300
  // would not be due yet.
  EXPECT_EQ(whats(posts.expire(250)), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(posts.settle(a, &got)) << "an answer after its time-out finds nothing";
  EXPECT_FALSE(posts.settle(c, &got));
  EXPECT_EQ(posts.open(), 0u);
}

TEST(PostedSends, ABoundedTableLetsTheOldestGoAsUnanswered) {
  tavro::PostedSends posts(2);
  std::vector<tavro::PostedSends::Unanswered> dropped;
  // Equal deadlines leave age as the difference between the posts: with a limit of 2, adding "3"
  // pushes "1" into dropped, and "2" can still be settled.
  posts.add("1", "N/S", 1000, &dropped);
  uint64_t second = posts.add("2", "N/S", 1000, &dropped);
  posts.add("3", "N/S", 1000, &dropped);
  EXPECT_EQ(whats(dropped), std::vector<std::string>{"1"});
  EXPECT_EQ(posts.open(), 2u);
  tavro::PostedSends::Unanswered got;
  EXPECT_TRUE(posts.settle(second, &got));
}

}  // namespace
