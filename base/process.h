// Process-wide settings of the Store Process: set once during start-up,
// before any ForwardThread runs, and read-only afterwards.
#ifndef BASE_PROCESS_H
#define BASE_PROCESS_H

#include <cstdint>

#include "base/messaging.h"

enum TaskIdentity : int32_t { kTaskScanner = 1, kTaskStore = 2, kTaskForward = 3 };

struct ProcessSettings {
  char dlgpService[32];     // upper case, at most 15 characters
  char baseName[16];        // at most 12 characters
  char storeService[32];    // base name + "_ST"
  char forwardService[32];  // base name + "_FW"
  char scannerService[32];  // base name + "_SC"
  char localNode[32];       // written by TAVRO_SERVER_INIT
  char directory[1024];     // store file folder; empty: the data directory
  int32_t sendTimeout;      // tenths of a second; default 30
  int32_t noTagInfo;        // NOTAGINFO flag, 0 or 1
  int32_t maxTimeInQueue;   // hours, 1..8760; default 72
  int32_t maxQueueFileSize; // 0..1000000; default 0
  int32_t taskIdentity;     // kTaskStore in this process
  int32_t forwardWindow;    // records a ForwardThread keeps in flight, 1..65536;
                            // setting forward_window, default 256
  uint32_t startTime;       // seconds since 1970 when start-up began (the
                            // monitoring endpoint's start time and uptime)
  ServiceAddress storeAddress;
  ServiceAddress forwardAddress;
  ServiceAddress scannerAddress;
  ServiceAddress dlgpAddress;
};

// The one instance. Tests fill it with SetDefaultProcessSettings.
extern ProcessSettings gProcess;

// Fills gProcess as start-up would for DLGP service `dlgp` on node `node`
// with every option at its default (used by start-up and by tests).
void SetDefaultProcessSettings(const char *dlgp, const char *node);

// "Scanner", "Store" or "Forward" for a task identity; null otherwise.
const char *TaskName(int32_t taskIdentity);

#endif
