// Status codes of the monitoring endpoint (facility 13).
#ifndef MONITOR_MONITOR_CODES_H
#define MONITOR_MONITOR_CODES_H

#include <cstdint>

#include "base/base_codes.h"

#define MONITOR_CODES(X)                                                                           \
  X(kErrMonitorSetting, 13700, "monitor_port or monitor_address is not valid")                     \
  X(kErrMonitorNotBound, 13701, "monitoring endpoint could not listen on its address and port")    \
  X(kErrMonitorNotStarted, 13702, "monitoring endpoint threads could not be started")

enum : int32_t { MONITOR_CODES(STATUS_CODE_ENUM) };

// Gives the messaging library the texts of these codes.
void RegisterMonitorCodeTexts();

#endif
