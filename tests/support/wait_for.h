// A bounded wait for a condition, in place of a sleep that hopes the
// condition holds by then.
#ifndef TESTS_SUPPORT_WAIT_FOR_H
#define TESTS_SUPPORT_WAIT_FOR_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

// Long enough for a sanitizer build on a busy machine; a test that passes
// never waits that long.
inline constexpr std::chrono::milliseconds kWaitLimit{15000};

// Polls condition every `poll` until it holds or `limit` has passed. A
// failure says how long it waited: ASSERT_TRUE(WaitFor(...)) << "what".
::testing::AssertionResult WaitFor(const std::function<bool()> &condition,
                                   std::chrono::milliseconds limit = kWaitLimit,
                                   std::chrono::milliseconds poll = std::chrono::milliseconds(10));

#endif
