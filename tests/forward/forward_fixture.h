// A store service in one process: real store queues in a temporary data
// directory, the in-process transport, and a log that tests can search.
#ifndef TESTS_FORWARD_FORWARD_FIXTURE_H
#define TESTS_FORWARD_FORWARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/process.h"
#include "forward/forward_registry.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

struct SentMessage {
  std::vector<char> bytes;
  uint32_t transNum;
  uint32_t sequence;  // the first body word the fixture wrote
  ServiceAddress src;
  ServiceAddress dest;
};

class ForwardFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store list entry at index for node/service, its queue, its thread
  // (spawn false: the queue only).
  void addDestination(int32_t index, const char *node, const char *service,
                      bool spawn = true);
  void spawn(int32_t index);
  // Queues a message with body word `sequence`, stored at storeTime (0:
  // now), as the storing path does (the SnF reference included), and wakes
  // the thread. Returns its transaction number.
  uint32_t queueMessage(int32_t index, uint32_t sequence, uint32_t storeTime = 0,
                        uint32_t bodyBytes = 16);
  uint32_t queuePauseRecord(int32_t index, uint32_t storeTime = 0);
  void queueRecord(int32_t index, const char *record, int32_t length);
  void wake(int32_t index);
  // Waits (bounded) until n messages have been sent to other services.
  std::vector<SentMessage> waitSent(size_t n);
  std::vector<SentMessage> takeSent();
  int32_t queueLength(int32_t index);
  // The entry (null: none), for the fields the thread keeps as atomics,
  // and a copy of what it shows to others.
  ForwardEntry *entry(int32_t index);
  ForwardEntryView view(int32_t index);
  // What the main loop does at every pass: the pauses the threads reached
  // go into the store list and its file.
  void saveReachedPauses();

  // Removed and put back after TearDown has stopped every thread.
  TempDir tmp_{"forward_test"};
  ScopedEnv env_;
  std::string dir_;
  uint32_t now_ = 0;  // seconds of the library's clock while a test sets it
  LogCapture log_;
};

// A supported client node is named "NEW...", an old one anything else.
void FakeNodeVersion(const ServiceAddress *client, uint32_t version[4]);

#endif
