#include "forward_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "forward/forward_registry_testing.h"
#include "forward/forward_thread.h"
#include "forward/forward_thread_testing.h"
#include "lists/store_list.h"
#include "lists/list_index.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/tavro_test.h"
#include "platform/queue_summary/queue_summary.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "queues/stored_record.h"
#include "tests/support/addresses.h"
#include "tests/support/wait_for.h"

namespace {

// A notification's body follows its two template items.
constexpr uint32_t kBodyOffset = TAVRO_HDR_SIZE + 2 * TAVRO_TPL_ITEM_SIZE;

}  // namespace

void FakeNodeVersion(const ServiceAddress *client, uint32_t version[4]) {
  bool recent = strncmp(client->node, "NEW", 3) == 0;
  version[0] = recent ? 16 : 15;
  version[1] = recent ? 1 : 0;
  version[2] = version[3] = 0;
}

void ForwardFixture::SetUp() {
  ASSERT_TRUE(tmp_.Made());
  dir_ = tmp_.Slash();
  env_.Set("TAVRO_DATA_DIR", dir_);
  tavro_test_use_loopback();
  tavro_test_reset_loopback();
  tavro_test_set_diag(1);
  SetDefaultProcessSettings("MYSVC", "DEVNODE");
  InitForwardRegistry();
  ResetSFQueuesForTest();
  StatusBlock status;
  InitSFQueues(&status);
  clearStoreList(&gStoreList);
  ResetClientVersionCache();
  SetNodeVersionQuery(FakeNodeVersion);
  SetForwardTiming({20, 20});
  log_.Clear();
}

void ForwardFixture::TearDown() {
  StopForwardThreads();
  ResetSFQueuesForTest();
  QueueSummaryShutdown();
  SetForwardTiming({1000, 1000});
  SetNodeVersionQuery(nullptr);
  tavro_test_fail_sends(0, 0);
  tavro_test_set_clock_ms(0);
  tavro_test_reset_loopback();
}

void ForwardFixture::addDestination(int32_t index, const char *node, const char *service,
                                    bool spawnThread) {
  StoreListEntry &e = gStoreList.entries[index];
  memset(&e, 0, sizeof e);
  snprintf(e.FileName, sizeof e.FileName, "%sTAVRO_STORE_%s.%s", dir_.c_str(), node, service);
  e.FileHandle = -1;
  e.msgDest = MakeAddress(node, service);
  e.existsInList = 1;
  e.existsInDisk = 1;
  e.maxPeriod = gProcess.maxTimeInQueue;
  if (gStoreList.count <= index) gStoreList.count = index + 1;
  noteStoreListSlot(&gStoreList, index);
  StatusBlock status;
  CreateSFQueue(e.FileName, index, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "",
                &status);
  ASSERT_LE(status.code[0], 0) << "queue " << index;
  if (spawnThread) spawn(index);
}

void ForwardFixture::spawn(int32_t index) {
  StatusBlock status;
  SpawnForwardThread(index, gStoreList.entries[index], &status);
  ASSERT_LE(status.code[0], 0);
}

void ForwardFixture::queueRecord(int32_t index, const char *record, int32_t length) {
  StatusBlock status;
  EnqueueSFMessage(index, length, record, &status);
  ASSERT_LE(status.code[0], 0);
}

static std::vector<char> storedRecord(const char *msg, uint32_t storeTime) {
  uint32_t size = TAVRO_SERVER_MSGSIZE(msg);
  std::vector<char> record(storedRecordLength(size));
  encodeStoredRecord(storeTime != 0 ? storeTime : tavro_now(), msg, size, record.data());
  return record;
}

uint32_t ForwardFixture::queueMessage(int32_t index, uint32_t sequence, uint32_t storeTime,
                                      uint32_t bodyBytes) {
  TavroAddressing a{};
  a.msg_src = gProcess.dlgpAddress;
  a.msg_dest = gProcess.storeAddress;
  a.req_src = gStoreList.entries[index].msgDest;
  std::vector<char> body(bodyBytes < 4 ? 4 : bodyBytes, 'x');
  tavro::wr32(body.data(), sequence);
  char *msg = nullptr;
  StatusBlock status;
  TAVRO_BLD_NOTIF(TAVRO_TT_MSG, &a, body.data(), static_cast<uint32_t>(body.size()), &msg,
                  &status);
  EXPECT_LE(status.code[0], 0);
  if (msg == nullptr) return 0;
  uint32_t transNum = TAVRO_SERVER_TRANSNUM(msg);
  std::vector<char> record = storedRecord(msg, storeTime);
  TAVRO_SERVER_FREEMSG(msg);
  queueRecord(index, record.data(), static_cast<int32_t>(record.size()));
  // The storing path's part of the SnF episode.
  NoteQueuedRecord(index, transNum);
  wake(index);
  return transNum;
}

uint32_t ForwardFixture::queuePauseRecord(int32_t index, uint32_t storeTime) {
  char *msg = nullptr;
  StatusBlock status;
  TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(&gProcess.storeAddress, &gStoreList.entries[index].msgDest,
                                    &msg, &status);
  EXPECT_LE(status.code[0], 0);
  if (msg == nullptr) return 0;
  uint32_t transNum = TAVRO_SERVER_TRANSNUM(msg);
  std::vector<char> record = storedRecord(msg, storeTime);
  TAVRO_SERVER_FREEMSG(msg);
  queueRecord(index, record.data(), static_cast<int32_t>(record.size()));
  wake(index);
  return transNum;
}

void ForwardFixture::wake(int32_t index) {
  StatusBlock status;
  WakeForwardThread(index, &status);
}

std::vector<SentMessage> ForwardFixture::takeSent() {
  std::vector<SentMessage> out;
  char *msg = nullptr;
  while (int32_t n = tavro_test_take_sent(&msg)) {
    SentMessage m;
    m.bytes.assign(msg, msg + n);
    m.transNum = TAVRO_SERVER_TRANSNUM(msg);
    // A message too short to hold the first body word reports sequence 0 instead of reading past
    // its end.
    m.sequence = n >= static_cast<int32_t>(kBodyOffset + 4) ? tavro::rd32(msg + kBodyOffset) : 0;
    m.src = *TAVRO_SERVER_MSGSRC(msg);
    m.dest = *TAVRO_SERVER_MSGDEST(msg);
    // The bytes and both addresses have been copied by now, so nothing in m points into the freed
    // buffer.
    free(msg);
    out.push_back(std::move(m));
  }
  return out;
}

// Taken messages are gone from the transport, so a later call returns only newer ones. After ten
// seconds it returns what it has, possibly fewer than n, so callers check the size; it may also
// return more. With n 0 the first look is enough, which shows whether anything extra was sent.
std::vector<SentMessage> ForwardFixture::waitSent(size_t n) {
  std::vector<SentMessage> all;
  WaitFor([&] {
    std::vector<SentMessage> more = takeSent();
    all.insert(all.end(), more.begin(), more.end());
    return all.size() >= n;
  }, std::chrono::seconds(10), std::chrono::milliseconds(1));
  return all;
}

int32_t ForwardFixture::queueLength(int32_t index) {
  QueueSummary summary;
  StatusBlock status;
  GetSFQueueSummary(index, &summary, &status);
  return tavro_failed(&status) ? -1 : summary.records;
}

ForwardEntry *ForwardFixture::entry(int32_t index) { return ForwardEntryOfThread(index); }

ForwardEntryView ForwardFixture::view(int32_t index) {
  ForwardEntryView v;
  EXPECT_TRUE(ReadForwardEntry(index, &v)) << "no entry " << index;
  return v;
}

void ForwardFixture::saveReachedPauses() {
  StatusBlock status;
  SaveReachedPauses(&status);
  EXPECT_LE(status.code[0], 0);
}
