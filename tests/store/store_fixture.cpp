/*
 * Puts the process-wide lists, queues and reply buffers into a known empty state, fills in request
 * list entries, and reads back what storing queued. A test adds entries with addScanEntry or
 * addUnsolEntry, passes a reply to store or storeIn, which both end in StoreReply, and collects
 * the records with drain. TearDown empties the same shared state again, after the threads using it
 * have ended, so tests do not see one another's entries.
 */
#include "store_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "forward/forward_thread.h"
#include "forward/forward_thread_testing.h"
#include "lists/scan_list.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "lists/list_index.h"
#include "platform/queue_summary/queue_summary.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_test.h"
#include "store/reply_buffer.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "queues/stored_record.h"
#include "store/batch.h"
#include "store/store_reply.h"
#include "store/store_reply_testing.h"

void StoreFixture::SetUp() {
  // A failure here leaves SetUp at once and the test body is skipped, but TearDown still runs, so
  // it has to cope with a log_ that was not made.
  ASSERT_TRUE(tmp_.Made());
  dir_ = tmp_.Slash();
  // The status writer reads the environment in its own thread: it stops
  // before the environment changes (the next report starts it again).
  QueueSummaryShutdown();
  // Set ahead of the queue initialisation, so that the store files land in the temporary
  // directory.
  env_.Set("TAVRO_DATA_DIR", dir_);
  tavro_test_use_loopback();
  tavro_test_reset_loopback();
  // The count of 1073741824 is far beyond what a test sends, so sending fails until TearDown sets
  // it to 0.
  tavro_test_fail_sends(1 << 30, TAVRO_E_NO_RESPONDER);
  tavro_test_set_diag(1);
  SetDefaultProcessSettings("MYSVC", "NODE1");
  InitForwardRegistry();
  ResetSFQueuesForTest();
  StatusBlock status;
  InitSFQueues(&status);
  SetForwardTiming({20, 20});
  clearStoreList(&gStoreList);
  clearScanList(&gScanList, &gChangeFilters);
  clearUnsolList(&gUnsolList);
  ClearReplyBuffers();
  ResetDroppedReplyLog();
  // Made last, so lines logged during the set-up are not taken for lines of the test.
  log_ = std::make_unique<LogCapture>();
}

void StoreFixture::TearDown() {
  // The threads go first because they work on the queues and lists that are cleared below.
  StopForwardThreads();
  QueueSummaryShutdown();
  log_.reset();
  // Goes through all filters and not just those of counted entries: a test may lower the count
  // while a filter still holds the arrays addScanEntry allocated.
  for (ChangeFilter &f : gChangeFilters.filters) clearChangeFilter(&f);
  clearScanList(&gScanList, &gChangeFilters);
  clearUnsolList(&gUnsolList);
  clearStoreList(&gStoreList);
  ClearReplyBuffers();
  ResetSFQueuesForTest();
  SetForwardTiming({1000, 1000});
  tavro_test_fail_sends(0, 0);
  tavro_test_set_clock_ms(0);
  tavro_test_set_diag(0);
  tavro_test_reset_loopback();
}

void StoreFixture::addScanEntry(int32_t slot, int32_t listId, int32_t frequency,
                                const ServiceAddress &reqSrc, const ServiceAddress &replyDest,
                                int32_t collaborative, int32_t tags, uint32_t recordSize,
                                TavroDeadband deadband) {
  // The slot is overwritten without a look at what it held, so its filter should have been cleared
  // before a slot is used again.
  ScanListEntry &e = gScanList.entries[slot];
  std::memset(&e, 0, sizeof e);
  e.listId = listId;
  e.frequency = frequency;
  e.replyDest = replyDest;
  e.reqSource = reqSrc;
  e.inUse = 1;
  e.collaborative = collaborative;
  // The count is one past the highest slot used, not the number of entries: slot 3 in an empty
  // list makes it 4.
  if (gScanList.count <= slot) gScanList.count = slot + 1;
  noteScanListSlot(&gScanList, slot);
  if (tags <= 0) return;
  ChangeFilter &f = gChangeFilters.filters[slot];
  f.tagCount = tags;
  f.deadbands = static_cast<TavroDeadband *>(std::calloc(tags, sizeof(TavroDeadband)));
  for (int32_t i = 0; i < tags; i++) f.deadbands[i] = deadband;
  // Twelve bytes a tag, which is three 32-bit words: two tags take 24 bytes.
  f.lastStatuses = static_cast<uint32_t *>(std::calloc(tags, 12));
  // One byte is asked for when the record size is 0, since calloc of nothing may return null.
  f.lastValues = static_cast<char *>(std::calloc(recordSize ? recordSize : 1, 1));
  f.lastValuesSize = recordSize;
}

void StoreFixture::addUnsolEntry(int32_t slot, int32_t listId, const ServiceAddress &reqSrc,
                                 const ServiceAddress &declared, int32_t collaborative) {
  UnsolListEntry &e = gUnsolList.entries[slot];
  std::memset(&e, 0, sizeof e);
  e.listId = listId;
  e.declared = declared;
  e.reqSource = reqSrc;
  e.inUse = 1;
  e.collaborative = collaborative;
  if (gUnsolList.count <= slot) gUnsolList.count = slot + 1;
  noteUnsolListSlot(&gUnsolList, slot);
}

// Gives the code on top of the block, the one loaded last. The outcome itself is not returned; a
// test that needs it calls storeIn.
int32_t StoreFixture::store(char *reply, int32_t noTagInfo) {
  StatusBlock status;
  Batch batch = Batch::AtOnce();
  StoreReply(reply, noTagInfo, &config_, batch, &status);
  return tavro_failed(&status) ? status.code[0] : 0;
}

StoreOutcome StoreFixture::storeIn(Batch &batch, char *reply, StatusBlock *status) {
  return StoreReply(reply, 0, &config_, batch, status);
}

std::vector<std::vector<char>> StoreFixture::drain(int32_t index) {
  StopForwardThreads();
  std::vector<std::vector<char>> records;
  // The peek is not told how much room there is, so the buffer must hold the largest record.
  std::vector<char> buffer(MAX_SF_MESSAGE_SIZE);
  // The bound ends the loop even if a record could not be removed and kept coming back.
  for (int i = 0; i < 100000; i++) {
    StatusBlock status;
    int32_t length = 0;
    PeekSFMessage(index, &length, buffer.data(), &status);
    if (tavro_failed(&status) || length <= 0) break;
    records.emplace_back(buffer.begin(), buffer.begin() + length);
    RemoveSFMessage(index, &status);
  }
  return records;
}

// The result stays 0 if decoding writes no time.
uint32_t StoreTimeOf(const std::vector<char> &record) {
  uint32_t t = 0, size = 0;
  decodeStoredRecord(record.data(), static_cast<uint32_t>(record.size()), &t, &size);
  return t;
}
