// libFuzzer target: the storing path. Each input becomes one reply, in a
// buffer of exactly its size, handed to StoreReply with a few scan and
// unsol list entries loaded (a plain GET entry, a polled declaration with a
// change filter, a collaborative entry of list id INT32_MIN, an unsol
// entry), real store queues in a temporary directory and the in-process
// transport with every forward send failing, so records stay queued.
//
// Half of the inputs are taken as they are; the others build a sound GET or
// UNS reply for one of the entries' list ids and flip its bytes as the
// input says, so the fuzzer starts deep inside the layout and reaches the
// conversion, the dummy tag names and the queues. Either way the size field
// is the message's length and the message holds a whole header, as the
// transport hands replies over.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base_codes.h"
#include "forward/forward_codes.h"
#include "fuzz/mutated_reply.h"
#include "fuzz/scratch_dir.h"
#include "base/process.h"
#include "store/collaborative_config.h"
#include "forward/forward_registry.h"
#include "forward/forward_registry_testing.h"
#include "lists/list_codes.h"
#include "lists/list_index.h"
#include "lists/list_tables.h"
#include "lists/scan_list.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "platform/queue_summary/queue_summary.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/tavro_test.h"
#include "queues/queue_codes.h"
#include "queues/sf_queue_objects.h"
#include "store/reply_buffer.h"
#include "store/store_codes.h"
#include "store/batch.h"
#include "store/store_reply.h"

namespace {

constexpr size_t kLargestInput = 1u << 20;
constexpr int kInputsBetweenCleanUps = 1024;

const ServiceAddress kClient = {"CLIENT", "APP"};
const ServiceAddress kStore = {"NODE1", "FUZZ_ST"};
const int32_t kListIds[] = {7, -7, -9, 9, INT32_MIN, INT32_MAX, 12, -12};

std::string gDir;
CollaborativeConfig *gConfig = nullptr;
int gInputs = 0;

ServiceAddress address(const char *node, const char *service) {
  ServiceAddress a;
  std::memset(&a, 0, sizeof a);
  std::strncpy(a.node, node, sizeof a.node - 1);
  std::strncpy(a.service, service, sizeof a.service - 1);
  return a;
}

void addScanEntry(int32_t slot, int32_t listId, int32_t frequency, const char *destService,
                  int32_t collaborative, int32_t filterTags, uint32_t recordSize) {
  ScanListEntry &e = gScanList.entries[slot];
  std::memset(&e, 0, sizeof e);
  e.listId = listId;
  e.frequency = frequency;
  e.replyDest = address("CLIENT", destService);
  e.reqSource = kClient;
  e.inUse = 1;
  e.collaborative = collaborative;
  if (gScanList.count <= slot) gScanList.count = slot + 1;
  noteScanListSlot(&gScanList, slot);
  if (filterTags <= 0) return;
  ChangeFilter &f = gChangeFilters.filters[slot];
  f.tagCount = filterTags;
  f.deadbands = static_cast<TavroDeadband *>(std::calloc(filterTags, sizeof(TavroDeadband)));
  for (int32_t i = 0; i < filterTags; i++) f.deadbands[i] = TavroDeadband{1, 0.5f};
  f.lastStatuses = static_cast<uint32_t *>(std::calloc(filterTags, 3 * sizeof(uint32_t)));
  f.lastValues = static_cast<char *>(std::calloc(recordSize, 1));
  f.lastValuesSize = recordSize;
}

void addUnsolEntry(int32_t slot, int32_t listId, const char *destService) {
  UnsolListEntry &e = gUnsolList.entries[slot];
  std::memset(&e, 0, sizeof e);
  e.listId = listId;
  e.declared = address("CLIENT", destService);
  e.reqSource = kClient;
  e.inUse = 1;
  if (gUnsolList.count <= slot) gUnsolList.count = slot + 1;
  noteUnsolListSlot(&gUnsolList, slot);
}

// At exit: the ForwardThreads and the status writer end before the
// process's statics go, then the directory goes (made before this is
// registered, so removed after it ran).
void tearDown() {
  StopForwardThreads();
  QueueSummaryShutdown();
}

void setUp() {
  RegisterStoreCodeTexts();
  RegisterForwardCodeTexts();
  RegisterListCodeTexts();
  RegisterQueueCodeTexts();
  RegisterBaseCodeTexts();
  gDir = ScratchDir("fuzz_store") + "/";
  setenv("TAVRO_DATA_DIR", gDir.c_str(), 1);
  setenv("TAVRO_LOG_DIR", (gDir + "log").c_str(), 1);
  setenv("TAVRO_QUEUE_SYNC", "os", 1);
  setenv("TAVRO_QUEUE_MIN_FREE_MB", "0", 1);
  tavro::reload_settings();
  tavro_test_use_loopback();
  tavro_test_reset_loopback();
  tavro_test_fail_sends(1 << 30, TAVRO_E_NO_RESPONDER);
  tavro_test_set_diag(1);  // the located-reply lines are formatted too
  SetDefaultProcessSettings("FUZZ", "NODE1");
  InitForwardRegistry();
  StatusBlock status;
  InitSFQueues(&status);
  clearStoreList(&gStoreList);
  clearScanList(&gScanList, &gChangeFilters);
  clearUnsolList(&gUnsolList);
  ClearReplyBuffers();
  addScanEntry(0, 7, 10, "GET_IN", 0, 0, 0);
  addScanEntry(1, -9, -10, "POLL_IN", 0, 2, 8);
  addScanEntry(2, INT32_MIN, 10, "COLLAB_IN", 1, 0, 0);
  addUnsolEntry(0, 12, "UNS_IN");
  gConfig = new CollaborativeConfig();
  gConfig->nodeNames = {"NODEA", "NODEB"};
  atexit(tearDown);
}

// Keeps the disk bounded: the queues are emptied and the log files cut
// now and then (the log is opened for appending, so it goes on at 0).
void cleanUp() {
  for (int32_t i = 0; i < gStoreList.count && i < kListSlots; i++) {
    StatusBlock status;
    if (gStoreList.entries[i].existsInList == 1) DeleteSFQueue(i, &status);
  }
  std::string logDir = gDir + "log/";
  if (DIR *d = opendir(logDir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') truncate((logDir + e->d_name).c_str(), 0);
    closedir(d);
  }
}

// A sound reply for one of the list ids, from a gateway to the store.
std::vector<char> mutatedReply(const uint8_t *data, size_t size) {
  if (size < 6) return {};
  ReplyShape shape{};
  shape.transType = data[0] & 1 ? TAVRO_TT_UNS : TAVRO_TT_GET;
  shape.listId = kListIds[(data[0] >> 1) % (sizeof kListIds / sizeof kListIds[0])];
  shape.addr.msg_src = address("NODE1", "FUZZ");
  shape.addr.msg_dest = kStore;
  shape.addr.req_src = kClient;
  shape.addr.rep_dest = kStore;
  shape.fill = static_cast<char>(data[1]);
  return MutatedReply(shape, data + 1, size - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (gConfig == nullptr) setUp();
  if (size < 2 || size > kLargestInput) return 0;
  uint8_t mode = data[0];
  std::vector<char> msg = mode & 1 ? mutatedReply(data + 1, size - 1)
                                   : std::vector<char>(data + 1, data + size);
  if (msg.size() < TAVRO_HDR_SIZE) return 0;  // the transport never hands over less
  uint32_t length = static_cast<uint32_t>(msg.size());
  std::memcpy(msg.data() + TAVRO_OFF_SIZE, &length, 4);
  if (!(mode & 1) && (mode & 2)) {
    // Raw inputs often get a reply's transaction type and the client as
    // their requesting source, so that some of them find an entry.
    uint32_t type = mode & 4 ? TAVRO_TT_UNS : TAVRO_TT_GET;
    std::memcpy(msg.data() + TAVRO_OFF_TRANSTYPE, &type, 4);
    if (mode & 32) std::memcpy(msg.data() + TAVRO_OFF_REQSRC, &kClient, sizeof kClient);
  }
  // Exactly its size, so any read past the end is caught.
  std::unique_ptr<char[]> reply(new char[msg.size()]);
  std::memcpy(reply.get(), msg.data(), msg.size());
  StatusBlock status;
  Batch batch = Batch::AtOnce();
  StoreReply(reply.get(), mode & 8 ? 1 : 0, mode & 16 ? gConfig : nullptr, batch, &status);
  if (++gInputs % kInputsBetweenCleanUps == 0) cleanUp();
  return 0;
}
