// What the store process tells the service manager (platform/os
// service_notify.h) and what the main loop does for the operator once per
// pass: readiness once start-up is done, the watchdog while the main loop
// runs, the log file reopened after a SIGHUP. Without a service manager
// only the reopen does anything.
#ifndef CORE_SERVICE_MANAGER_H
#define CORE_SERVICE_MANAGER_H

#include <cstdint>

// READY=1, with the number of destinations forwarded in STATUS. Called
// once start-up has loaded the lists and started every store queue and
// ForwardThread, so a unit ordered after this one starts against a store
// that stores and forwards.
void ReportReady(int32_t destinations);

// STOPPING=1, as the process ends.
void ReportStopping();

// Once per main loop pass: WATCHDOG=1 when half the watchdog interval has
// passed since the last one (a main loop stuck for the whole interval
// gets the process restarted), and the log reopened when a SIGHUP asked.
void TendService();

#endif
