// The LogThrottleTable: 20 slots that limit a repeated failure's log line
// to one per period. Each slot has a single user (slot 0 the DLGP
// connection and slot 1 the scanner connection, both on the main thread;
// slot 19 the client cache, under its lock), so the table takes no lock.
#ifndef BASE_LOG_THROTTLE_H
#define BASE_LOG_THROTTLE_H

#include <cstdint>

#include "base/messaging.h"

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

// Lines about messages the store turns away, limited per sender (the
// message source): a flood from one sender writes one line a period, and
// its next line says how many were left out in between. Used on the main
// thread only. Senders beyond the slots share the last one.
constexpr int32_t kSenderLogSlots = 64;
constexpr int32_t kSenderLogPeriodMs = 10000;

struct SenderLogSlot {
  ServiceAddress sender;
  int32_t code;         // the key's second part (0 for the per-sender log)
  uint32_t lastLogged;  // transaction number (a millisecond clock) of its last line
  uint32_t leftOut;     // lines left out since
  int32_t inUse;
};

struct SenderLogThrottle {
  SenderLogSlot slots[kSenderLogSlots];
};

extern SenderLogThrottle gSenderLog;

void ResetSenderLog(SenderLogThrottle *table);

// True when a line about sender is due (the caller writes it), with
// *leftOut the lines left out before it; false when this one is left out
// (and counted).
bool SenderLogDue(SenderLogThrottle *table, const ServiceAddress *sender, int32_t periodMs,
                  uint32_t *leftOut);
// The same rule keyed by an address and a status code: one line a period
// for each pair (the storing path's line about a destination it drops
// replies for, by reason).
bool KeyedLogDue(SenderLogThrottle *table, const ServiceAddress *address, int32_t code,
                 int32_t periodMs, uint32_t *leftOut);

// LogStoreText under the sender's limit of gSenderLog; a line that is due
// after some were left out is followed by one that counts them. True when
// the line was due (what goes with it may be logged too).
// Every call counts one rejected message (base/process_counters.h).
bool LogRejectedText(const ServiceAddress *sender, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The same limit for a line about a message that is taken but ignored
// (a DISCONNECT, a STOPGET): not counted as rejected.
bool LogLimitedText(const ServiceAddress *sender, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#endif
