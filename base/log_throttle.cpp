// The throttled log rule over the LogThrottleTable.
#include "base/log_throttle.h"

#include "base/messaging.h"

LogThrottleTable gLogThrottle = [] {
  LogThrottleTable t{};
  ResetLogThrottle(&t);
  return t;
}();

void ResetLogThrottle(LogThrottleTable *table) {
  for (LogThrottleSlot &s : table->slots) {
    s.logNext = 1;
    s.lastLogged = 0;
  }
}

bool ThrottledLogDue(LogThrottleTable *table, int32_t slot, int32_t periodMs) {
  if (slot < 0 || slot >= kLogThrottleSlots) return false;
  LogThrottleSlot &s = table->slots[slot];
  if (!s.logNext && TAVRO_DIFFTIME(TAVRO_SERVER_GENERATE_TRANSNUM(), s.lastLogged) <= periodMs)
    return false;
  s.logNext = 0;
  s.lastLogged = TAVRO_SERVER_GENERATE_TRANSNUM();
  return true;
}
