#include "core/service_manager.h"

#include <chrono>
#include <cstdio>

#include "base/store_log.h"
#include "core/signals.h"
#include "platform/os/service_notify.h"

namespace {

using Clock = std::chrono::steady_clock;

// Main thread only.
Clock::duration gWatchdogEvery{0};
Clock::time_point gLastWatchdog;

void feedWatchdog() {
  if (gWatchdogEvery.count() == 0) return;
  Clock::time_point now = Clock::now();
  if (now - gLastWatchdog < gWatchdogEvery) return;
  gLastWatchdog = now;
  NotifyServiceManager("WATCHDOG=1");
}

}  // namespace

void ReportReady(int32_t destinations) {
  // Half the interval: a pass that is slow (a large list saved, a reply
  // stored for many destinations) still leaves the other half to spare.
  gWatchdogEvery = std::chrono::microseconds(ServiceWatchdogUsec() / 2);
  gLastWatchdog = Clock::now();
  char state[96];
  std::snprintf(state, sizeof state, "READY=1\nSTATUS=forwarding to %d destination(s)",
                static_cast<int>(destinations));
  int32_t result = NotifyServiceManager(state);
  if (result > 1) LogStoreText("Could not tell the service manager it is ready: errno %d", result);
  if (gWatchdogEvery.count() != 0) NotifyServiceManager("WATCHDOG=1");
}

void ReportStopping() { NotifyServiceManager("STOPPING=1"); }

void TendService() {
  feedWatchdog();
  if (TakeLogReopenRequest()) {
    tavro_reopen_log();
    LogStoreText("Log file reopened (SIGHUP)");
  }
}
