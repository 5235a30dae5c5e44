// The main receive loop: keeps the connections up, receives a batch of
// messages per pass, writes the receive log and dispatches each. Its state
// belongs to the main thread.
#ifndef CORE_MAIN_LOOP_H
#define CORE_MAIN_LOOP_H

#include <csignal>
#include <cstdint>

#include "base/messaging.h"
#include "store/collaborative_config.h"

constexpr int32_t kReceiveWaitMs = 50;
constexpr uint32_t kReconnectSeconds = 5;

struct MainLoopState {
  StatusBlock mainBlock;
  StatusBlock spareBlock;
  StatusBlock diagBlock;
  char device[32];               // the DLGP service's device, for the trace
  TavroTime lastDlgpContact;     // 0 until the first contact
  TavroTime lastScannerContact;
  TavroTime now;                 // read once per pass
  int32_t sleepAfterFailedAccept;  // 1 until the first accept succeeds
  int32_t shutdownRequested;     // a SHUT notification or a stop signal
  CollaborativeConfig collaborative;
};

extern MainLoopState gLoop;

// Set by the SIGTERM/SIGINT handler (the signal number); the loop ends the
// process at its next pass as a SHUT notification would.
extern volatile std::sig_atomic_t gStopSignal;

// Start state: blocks empty, contacts 0, sleep flag set, configuration empty.
void ResetMainLoopState();

// Logs the main block, the usual block to log after a failed call.
void LogMainBlock();

// Accepts what waits for the store service: once at start-up, then at the
// start of every pass. A failure is logged, and until the first accept has
// succeeded the loop pauses a second after one.
void AcceptConnections();

// One pass: receives a message and handles it with what waits behind it as
// one batch (core/message_batch.h); false once the process is to end.
bool RunMainLoopPass();

// Passes until a shutdown.
void RunMainLoop();

// The request source node of a message (char[32] in the header) as text.
const char *RequestSourceNode(char *message, char out[TAVRO_NAME_LEN + 1]);

#endif
