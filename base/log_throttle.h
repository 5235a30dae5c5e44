// The LogThrottleTable: 20 slots that limit a repeated failure's log line
// to one per period. Each slot has a single user (slot 0 the DLGP
// connection and slot 1 the scanner connection, both on the main thread;
// slot 19 the client cache, under its lock), so the table takes no lock.
#ifndef BASE_LOG_THROTTLE_H
#define BASE_LOG_THROTTLE_H

#include <cstdint>

constexpr int32_t kLogThrottleSlots = 20;
constexpr int32_t kThrottleDlgpConnect = 0;
constexpr int32_t kThrottleScannerConnect = 1;
constexpr int32_t kThrottleClientCache = 19;
constexpr int32_t kConnectFailurePeriodMs = 60000;

struct LogThrottleSlot {
  int32_t logNext;      // 1 until the first line is written; never set again
  uint32_t lastLogged;  // transaction number (a millisecond clock) of that line
};

struct LogThrottleTable {
  LogThrottleSlot slots[kLogThrottleSlots];
};

extern LogThrottleTable gLogThrottle;

// Every slot back to its start: log-next set, time 0.
void ResetLogThrottle(LogThrottleTable *table);

// The throttled log rule: true when the slot's line is due (its log-next
// flag is set, or more than periodMs have passed since its last line); a
// due line is counted as written, so the caller must write it.
bool ThrottledLogDue(LogThrottleTable *table, int32_t slot, int32_t periodMs);

#endif
