// A store service in one process for the storing path: a temporary data
// directory with real store queues, the in-process transport with every
// forward send failing (so stored records stay queued), and empty lists.
#ifndef TESTS_STORE_STORE_FIXTURE_H
#define TESTS_STORE_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/batch.h"
#include "store/collaborative_config.h"
#include "store/store_outcome.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A scan list entry at slot; tags > 0 gives it a change filter with
  // that many tags of record size recordSize and the given deadband.
  void addScanEntry(int32_t slot, int32_t listId, int32_t frequency,
                    const ServiceAddress &reqSrc, const ServiceAddress &replyDest,
                    int32_t collaborative = 0, int32_t tags = 0, uint32_t recordSize = 0,
                    TavroDeadband deadband = {1, 0.5f});
  void addUnsolEntry(int32_t slot, int32_t listId, const ServiceAddress &reqSrc,
                     const ServiceAddress &declared, int32_t collaborative = 0);
  // StoreReply at once; returns the first status code (0: none).
  int32_t store(char *reply, int32_t noTagInfo = 0);
  // StoreReply through batch; its outcome, status the failure behind it.
  StoreOutcome storeIn(Batch &batch, char *reply, StatusBlock *status);
  // Ends the ForwardThreads, then takes every record of the index's queue.
  std::vector<std::vector<char>> drain(int32_t index);

  // Removed and put back after TearDown has stopped every thread.
  TempDir tmp_{"store_test"};
  ScopedEnv env_;
  std::string dir_;
  CollaborativeConfig config_;
  std::unique_ptr<LogCapture> log_;
  const ServiceAddress client_ = MakeAddress("CLIENT", "APP");
  const ServiceAddress store_ = MakeAddress("NODE1", "MYSVC_ST");
};

// The message of a stored record and its store time.
uint32_t StoreTimeOf(const std::vector<char> &record);

#endif
