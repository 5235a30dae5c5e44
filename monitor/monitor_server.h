// The monitoring endpoint of store_process: an HTTP server on its own
// threads serving GET /metrics (Prometheus text), /status (JSON) and / (the
// status page), and a sampler that keeps the backlog history. Off unless
// monitor_port is set; on monitor_address (default 127.0.0.1 only).
// docs/operations.md, Monitoring.
#ifndef MONITOR_MONITOR_SERVER_H
#define MONITOR_MONITOR_SERVER_H

#include <cstdint>
#include <string>

#include "base/messaging.h"

struct MonitorSettings {
  int32_t port = 0;                  // 0: no endpoint
  std::string address = "127.0.0.1";
  int32_t sampleSeconds = 5;         // one backlog sample per destination
  int32_t historySamples = 120;      // kept: 10 minutes at 5 seconds
};

// The settings monitor_port (0..65535) and monitor_address (a numeric
// address, IPv4 or IPv6). False with status loaded when one is not valid.
bool ReadMonitorSettings(MonitorSettings *settings, StatusBlock *status);

// Starts the endpoint when settings.port is not 0. A failure is logged with
// its reason and loaded into status; the caller decides what follows (the
// process goes on without the endpoint). An endpoint already running is
// left as it is.
void StartMonitor(const MonitorSettings &settings, StatusBlock *status);
// Reads the settings and starts the endpoint as start-up does.
void StartMonitorFromSettings(StatusBlock *status);
// Stops the server and the sampler and joins their threads.
void StopMonitor();
// The port the endpoint listens on; 0 when it does not run.
int32_t MonitorPort();

#endif
