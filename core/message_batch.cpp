// The batch of the main loop. A batch ends when nothing more waits, at
// kBatchMessages or kBatchMs, at a reply left unstored, and before a SHUT
// notification, whose handler ends the registration: what came before it
// is made durable and acknowledged first.
#include "core/message_batch.h"

#include <algorithm>
#include <chrono>

#include "base/process.h"
#include "base/store_log.h"
#include "core/dispatch.h"
#include "core/main_loop.h"
#include "core/receive_log.h"
#include "platform/tavro/setting_table.h"

namespace {

bool endsRegistration(char *message) {
  return TAVRO_SERVER_MSGTYPE(message) == TAVRO_MT_NOTIF &&
         TAVRO_SERVER_TRANSTYPE(message) == TAVRO_TT_SHUT;
}

// The next waiting message, or null; never waits.
char *receiveWaiting() {
  char *message = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  int32_t length = TAVRO_SERVER_RECEIVE(0, &message, &blk);
  if (length > 0 || tavro_failed(&blk))
    WriteReceiveLog(gProcess.taskIdentity, length, message, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
  return length > 0 ? message : nullptr;
}

}  // namespace

BatchFigures HandleMessageBatch(char *message) {
  Batch batch = Batch::OfMessages();
  const auto start = std::chrono::steady_clock::now();
  const int64_t maxMessages =
      tavro::settings::store_batch_messages();
  const auto maxTime = std::chrono::milliseconds(
      tavro::settings::store_batch_ms());
  while (message != nullptr) {
    uint64_t number = TAVRO_SERVER_RECEIVE_NUMBER();
    if (endsRegistration(message)) {
      batch.Commit();
      StatusBlock blk;
      TAVRO_SERVER_INITBLK(&blk);
      TAVRO_SERVER_ACK_UPTO(number, &blk);
      DispatchMessage(message, batch);
      batch.CountHandled();
      return batch.figures();
    }
    batch.Take(number);
    StoreOutcome outcome = DispatchMessage(message, batch);
    batch.CountHandled();
    if (outcome == StoreOutcome::kLeftUnstored) {
      batch.RefuseFrom(number);
      break;
    }
    if (gLoop.shutdownRequested || gStopSignal != 0) break;
    if (batch.figures().handled >= maxMessages) break;
    if (std::chrono::steady_clock::now() - start >= maxTime) break;
    message = receiveWaiting();
  }
  return batch.Commit();
}
