// The throttled log rule over the LogThrottleTable.
#include "base/log_throttle.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "base/messaging.h"
#include "base/printable_name.h"
#include "base/process_counters.h"
#include "base/store_log.h"
#include "base/text_block.h"

// Built by a lambda because a zeroed table is not the start state: logNext must be 1, or a slot's
// first line would be measured against time 0.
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

// Marks the slot as written before the caller has logged anything, so asking twice for one failure
// suppresses the second line. An index outside the table is never due.
bool ThrottledLogDue(LogThrottleTable *table, int32_t slot, int32_t periodMs) {
  if (slot < 0 || slot >= kLogThrottleSlots) return false;
  LogThrottleSlot &s = table->slots[slot];
  if (!s.logNext && TAVRO_DIFFTIME(TAVRO_SERVER_GENERATE_TRANSNUM(), s.lastLogged) <= periodMs)
    return false;
  s.logNext = 0;
  s.lastLogged = TAVRO_SERVER_GENERATE_TRANSNUM();
  return true;
}

SenderLogThrottle gSenderLog = [] {
  SenderLogThrottle t{};
  ResetSenderLog(&t);
  return t;
}();

void ResetSenderLog(SenderLogThrottle *table) { std::memset(table, 0, sizeof *table); }

namespace {

bool sameKey(const SenderLogSlot &s, const ServiceAddress *b, int32_t code) {
  return s.code == code && std::strncmp(s.sender.node, b->node, TAVRO_NAME_LEN) == 0 &&
         std::strncmp(s.sender.service, b->service, TAVRO_NAME_LEN) == 0;
}

// The sender's slot; a new sender takes a free slot, else one whose last
// line is older than the period with nothing left out, else the last slot.
SenderLogSlot &slotOf(SenderLogThrottle *table, const ServiceAddress *sender, int32_t code,
                      uint32_t now, int32_t periodMs) {
  SenderLogSlot *reuse = nullptr;
  for (SenderLogSlot &s : table->slots) {
    if (s.inUse && sameKey(s, sender, code)) return s;
    if (reuse == nullptr &&
        (!s.inUse || (s.leftOut == 0 && TAVRO_DIFFTIME(now, s.lastLogged) > periodMs)))
      reuse = &s;
  }
  if (reuse == nullptr) return table->slots[kSenderLogSlots - 1];
  std::memset(reuse, 0, sizeof *reuse);
  std::memcpy(&reuse->sender, sender, sizeof *sender);
  reuse->code = code;
  return *reuse;
}

}  // namespace

bool SenderLogDue(SenderLogThrottle *table, const ServiceAddress *sender, int32_t periodMs,
                  uint32_t *leftOut) {
  return KeyedLogDue(table, sender, 0, periodMs, leftOut);
}

bool KeyedLogDue(SenderLogThrottle *table, const ServiceAddress *sender, int32_t code,
                 int32_t periodMs, uint32_t *leftOut) {
  *leftOut = 0;
  uint32_t now = TAVRO_SERVER_GENERATE_TRANSNUM();
  SenderLogSlot &s = slotOf(table, sender, code, now, periodMs);
  if (s.inUse && TAVRO_DIFFTIME(now, s.lastLogged) <= periodMs) {
    ++s.leftOut;
    return false;
  }
  *leftOut = s.leftOut;
  s.inUse = 1;
  s.lastLogged = now;
  s.leftOut = 0;
  return true;
}

namespace {

bool logLimitedV(const ServiceAddress *sender, const char *fmt, va_list ap) {
  uint32_t leftOut = 0;
  if (!SenderLogDue(&gSenderLog, sender, kSenderLogPeriodMs, &leftOut)) return false;
  constexpr size_t kLineSize = 1024;
  std::unique_ptr<char[]> line(new (std::nothrow) char[kLineSize]);
  if (!line) return true;
  TextBlock text(line.get(), kLineSize);
  text.AddV(fmt, ap);
  LogStoreText("%s", text.text());
  if (leftOut > 0)
    LogStoreText("%u more lines about messages from node:%s service:%s were left out\n",
                 static_cast<unsigned>(leftOut), Printable(sender->node).s,
                 Printable(sender->service).s);
  return true;
}

}  // namespace

bool LogRejectedText(const ServiceAddress *sender, const char *fmt, ...) {
  CountRejected();  // every message turned away, its line written or left out
  va_list ap;
  va_start(ap, fmt);
  bool due = logLimitedV(sender, fmt, ap);
  va_end(ap);
  return due;
}

bool LogLimitedText(const ServiceAddress *sender, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool due = logLimitedV(sender, fmt, ap);
  va_end(ap);
  return due;
}
