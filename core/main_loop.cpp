// The main receive loop.
#include "core/main_loop.h"

#include <cstdio>
#include <cstring>

#include "core/message_batch.h"
#include "base/log_throttle.h"
#include "forward/forward_registry.h"
#include "base/process.h"
#include "core/receive_log.h"
#include "core/service_manager.h"
#include "base/store_log.h"

// Runs the receive loop over one shared state, gLoop, which ResetMainLoopState puts into its start
// state. A pass checks for a stop signal, accepts connections, renews contacts that are due, then
// waits up to 50 ms for a message and hands it to HandleMessageBatch. A handler may set
// shutdownRequested on the way, and that flag ends the loop. The steps share mainBlock, so a
// result has to be tested before the next call reuses the block.
MainLoopState gLoop;
volatile std::sig_atomic_t gStopSignal = 0;

namespace {

// Connects again once kReconnectSeconds have passed since the last
// contact; a failure is written by the throttled log rule of its slot.
void keepConnected(TavroTime *lastContact, const char *service, int32_t slot) {
  // With a contact at second 100, a pass at 104 returns and one at 105 connects. The signed
  // difference turns negative when the clock is set back, and that also connects. A contact of 0
  // makes the first pass connect.
  int64_t elapsed = static_cast<int64_t>(gLoop.now.seconds) - lastContact->seconds;
  if (elapsed >= 0 && elapsed < kReconnectSeconds) return;
  TAVRO_SERVER_CONNECT_SERVICE(gProcess.localNode, service, &gLoop.mainBlock);
  if (!tavro_failed(&gLoop.mainBlock)) {
    *lastContact = gLoop.now;
    return;
  }
  // A failure leaves lastContact as it was, so the next pass tries again; only the log line is
  // held back.
  if (!ThrottledLogDue(&gLogThrottle, slot, kConnectFailurePeriodMs)) return;
  char text[1024];
  std::snprintf(text, sizeof text, " While connecting to service %s", service);
  TAVRO_SERVER_LOGBLK_EX(gProcess.storeService, &gLoop.mainBlock, text, &gLoop.spareBlock);
}

void stopOnSignal() {
  LogStoreText("Received stop signal %d, shutting down\n", static_cast<int>(gStopSignal));
  TAVRO_SERVER_EXIT(&gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) LogMainBlock();
  // Set even when the exit call failed, so that a failure there cannot keep the process running.
  gLoop.shutdownRequested = 1;
}

}  // namespace

void ResetMainLoopState() {
  TAVRO_SERVER_INITBLK(&gLoop.mainBlock);
  TAVRO_SERVER_INITBLK(&gLoop.spareBlock);
  TAVRO_SERVER_INITBLK(&gLoop.diagBlock);
  std::memset(gLoop.device, 0, sizeof gLoop.device);
  gLoop.lastDlgpContact = TavroTime{0, 0};
  gLoop.lastScannerContact = TavroTime{0, 0};
  gLoop.now = TavroTime{0, 0};
  gLoop.sleepAfterFailedAccept = 1;
  gLoop.shutdownRequested = 0;
  gLoop.collaborative = CollaborativeConfig();
  ResetLogThrottle(&gLogThrottle);
  ResetSenderLog(&gSenderLog);
}

void AcceptConnections() {
  TAVRO_SERVER_ACCEPT(&gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) {
    LogMainBlock();
    // Without this pause, a loop whose first accept keeps failing would retry and log at full
    // speed.
    if (gLoop.sleepAfterFailedAccept) TAVRO_SERVER_SLEEP(1);
    return;
  }
  gLoop.sleepAfterFailedAccept = 0;
}

bool RunMainLoopPass() {
  // The pauses the ForwardThreads reached go into the store list and its
  // file here, the last pass before a stop included: only the main thread
  // writes either.
  StatusBlock saved;
  SaveReachedPauses(&saved);
  if (tavro_failed(&saved)) LogStoreBlock(&saved);
  if (gStopSignal != 0) {
    stopOnSignal();
    return false;
  }
  char text[1024];
  std::snprintf(text, sizeof text, "HV.77 Store task starting main loop for device: %.32s",
                gLoop.device);
  TAVRO_DIAG_LOG("LOGIC", 7003, text, &gLoop.diagBlock);
  AcceptConnections();
  TendService();
  TAVRO_SERVER_GETTIME(&gLoop.now);
  keepConnected(&gLoop.lastDlgpContact, gProcess.dlgpService, kThrottleDlgpConnect);
  keepConnected(&gLoop.lastScannerContact, gProcess.scannerService, kThrottleScannerConnect);
  char *message = nullptr;
  int32_t length = TAVRO_SERVER_RECEIVE(kReceiveWaitMs, &message, &gLoop.mainBlock);
  WriteReceiveLog(gProcess.taskIdentity, length, message, &gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) LogMainBlock();
  if (length > 0 && message != nullptr) HandleMessageBatch(message);
  return gLoop.shutdownRequested == 0;
}

void RunMainLoop() {
  while (RunMainLoopPass()) {
  }
}

const char *RequestSourceNode(char *message, char out[TAVRO_NAME_LEN + 1]) {
  const ServiceAddress *src = TAVRO_SERVER_REQSRC(message);
  // A node name may fill its field with no terminator; the extra zero byte ends it. A missing
  // source gives an empty string.
  std::memset(out, 0, TAVRO_NAME_LEN + 1);
  if (src != nullptr) std::memcpy(out, src->node, TAVRO_NAME_LEN);
  return out;
}

void LogMainBlock() { LogStoreBlock(&gLoop.mainBlock); }
