// The batch of the main loop. A batch ends when nothing more waits, at
// kBatchMessages or kBatchMs, at a reply that was not stored, and before a
// SHUT notification, whose handler ends the registration: what came before
// it is made durable and acknowledged first.
#include "core/message_batch.h"

#include <algorithm>
#include <chrono>

#include "base/store_log.h"
#include "core/dispatch.h"
#include "core/main_loop.h"
#include "base/process.h"
#include "core/receive_log.h"
#include "lists/list_saves.h"
#include "platform/tavro/setting_table.h"
#include "queues/sf_queue_objects.h"
#include "store/forward_wakes.h"

namespace {

bool endsRegistration(char *message) {
  return TAVRO_SERVER_MSGTYPE(message) == TAVRO_MT_NOTIF &&
         TAVRO_SERVER_TRANSTYPE(message) == TAVRO_TT_SHUT;
}

// The next waiting message, or null; never waits.
char *receiveWaiting() {
  char *message = nullptr;
  int32_t length = TAVRO_SERVER_RECEIVE(0, &message, &gLoop.mainBlock);
  if (length > 0 || tavro_failed(&gLoop.mainBlock))
    WriteReceiveLog(gProcess.taskIdentity, length, message, &gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) LogMainBlock();
  return length > 0 ? message : nullptr;
}

void logBlock(const char *what, StatusBlock *blk) {
  LogStoreText("HV.77 Store task: %s\n", what);
  LogStoreBlock(blk);
}

struct Batch {
  uint64_t first = 0;    // receive number of the batch's first message
  uint64_t last = 0;     // of its last message to acknowledge
  uint64_t refuse = 0;   // of a message not stored, 0 none
  BatchFigures figures{0, 0, 0};
};

// Saves, syncs, acknowledges. A failed sync leaves every reply of the
// group in doubt: the whole batch is refused and comes again (a duplicate
// at worst). A failed list save is logged, as a save at once always was:
// the requests stay recorded in memory and are saved with the next change.
void makeDurable(Batch *b) {
  StatusBlock blk;
  SaveChangedLists(&blk);
  if (tavro_failed(&blk)) logBlock("a request list was not saved", &blk);
  b->figures.queuesSynced = SFQueueGroupSize();
  CommitSFQueueGroup(&blk);
  if (tavro_failed(&blk)) {
    logBlock("the store queues were not synced; the batch is refused", &blk);
    b->refuse = b->first;
  }
  if (b->last == 0) return WakeNotedForwardThreads();  // nothing received (a SHUT first)
  uint64_t acked = b->refuse ? b->refuse - 1 : b->last;
  if (acked >= b->first) TAVRO_SERVER_ACK_UPTO(acked, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
  WakeNotedForwardThreads();
  if (b->refuse == 0) return;
  b->figures.refused = static_cast<int32_t>(b->last - b->refuse + 1);
  TAVRO_SERVER_REFUSE_FROM(b->refuse, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
}

}  // namespace

BatchFigures HandleMessageBatch(char *message) {
  Batch b;
  const auto start = std::chrono::steady_clock::now();
  const int64_t maxMessages =
      tavro::settings::store_batch_messages();
  const auto maxTime = std::chrono::milliseconds(
      tavro::settings::store_batch_ms());
  OpenListSaveBatch();
  OpenSFQueueGroup();
  while (message != nullptr) {
    uint64_t number = TAVRO_SERVER_RECEIVE_NUMBER();
    if (b.first == 0) b.first = number;
    if (endsRegistration(message)) {
      makeDurable(&b);
      StatusBlock blk;
      TAVRO_SERVER_ACK_UPTO(number, &blk);
      DispatchMessage(message);
      b.figures.handled++;
      return b.figures;
    }
    gLoop.refuseInHand = 0;
    DispatchMessage(message);
    b.figures.handled++;
    b.last = number;
    if (gLoop.refuseInHand) {
      b.refuse = number;
      break;
    }
    if (gLoop.shutdownRequested || gStopSignal != 0) break;
    if (b.figures.handled >= maxMessages) break;
    if (std::chrono::steady_clock::now() - start >= maxTime) break;
    message = receiveWaiting();
  }
  makeDurable(&b);
  return b.figures;
}
