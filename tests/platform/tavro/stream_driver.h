// What an application does with a stream, for the stream tests: sends a
// list of messages, going back to the first failed sequence on every
// failure, until all are acknowledged.
#ifndef TESTS_PLATFORM_TAVRO_STREAM_DRIVER_H
#define TESTS_PLATFORM_TAVRO_STREAM_DRIVER_H

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/tavro/tavro.h"
#include "tests/support/wait_for.h"

struct StreamRun {
  std::vector<int32_t> failures;  // the code of each go-back, in order
};

// Sends msgs (sequence i + 1 is msgs[i]) until every one is acknowledged,
// within kWaitLimit. After a refusal for a full receive queue it pauses
// pause_ms before going back, as an application should. first: the
// sequence the stream sends next (after a reset).
inline ::testing::AssertionResult SendAll(TavroStream *stream,
                                          std::vector<std::vector<char>> &msgs, StreamRun *run,
                                          uint64_t first = 1, int pause_ms = 5) {
  const uint64_t n = msgs.size();
  uint64_t next = first, acked = first - 1;
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (acked < n) {
    if (std::chrono::steady_clock::now() > until)
      return ::testing::AssertionFailure()
             << "only " << acked << " of " << n << " acknowledged after "
             << run->failures.size() << " go-back(s), the last for "
             << (run->failures.empty() ? 0 : run->failures.back());
    StatusBlock b;
    while (next <= n) {
      uint64_t seq = 0;
      TAVRO_STREAM_SEND(stream, msgs[next - 1].data(), &seq, &b);
      if (b.code[0] == TAVRO_E_WINDOW_FULL || b.code[0] == TAVRO_E_STREAM_FAILED) break;
      if (tavro_failed(&b))
        return ::testing::AssertionFailure() << "send " << next << " failed: " << b.code[0];
      if (seq != next)
        return ::testing::AssertionFailure() << "send " << next << " was given " << seq;
      ++next;
    }
    uint64_t failed = 0;
    int32_t code = 0;
    TAVRO_STREAM_POLL(stream, 50, &acked, &failed, &code, &b);
    if (tavro_failed(&b)) return ::testing::AssertionFailure() << "poll failed: " << b.code[0];
    if (failed == 0) continue;
    if (failed <= acked && failed != acked + 1)
      return ::testing::AssertionFailure() << "failed from " << failed << " below acked " << acked;
    run->failures.push_back(code);
    if (code == TAVRO_E_RECEIVER_FULL || code == TAVRO_E_NO_RESPONDER)
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    TAVRO_STREAM_RESET(stream, failed, &b);
    if (tavro_failed(&b)) return ::testing::AssertionFailure() << "reset failed: " << b.code[0];
    next = failed;
  }
  return ::testing::AssertionSuccess();
}

#endif
