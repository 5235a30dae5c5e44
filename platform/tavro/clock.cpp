// Time: a millisecond clock that tests can set, and transaction numbers
// that are strictly increasing within the process and follow that clock.
#include <time.h>

#include <atomic>

#include "platform/tavro/internal.h"
#include "platform/tavro/tavro_test.h"

namespace tavro {
namespace {
std::atomic<uint64_t> g_test_ms{0};
std::atomic<uint32_t> g_last_transnum{0};
}  // namespace

uint64_t now_ms() {
  uint64_t t = g_test_ms.load();
  if (t) return t;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace tavro

extern "C" void tavro_test_set_clock_ms(uint64_t ms) { tavro::g_test_ms = ms; }

extern "C" uint32_t tavro_now(void) { return static_cast<uint32_t>(tavro::now_ms() / 1000u); }

extern "C" void TAVRO_SERVER_GETTIME(TavroTime *t) {
  if (!t) return;
  uint64_t ms = tavro::now_ms();
  t->seconds = static_cast<uint32_t>(ms / 1000u);
  t->fraction = static_cast<uint32_t>(ms % 1000u);
}

// The clock in milliseconds, cut to 32 bits; a number is never 0 and never
// repeats, so within the process later numbers compare greater (until the
// 32-bit millisecond clock wraps, every 49 days).
extern "C" uint32_t TAVRO_SERVER_GENERATE_TRANSNUM(void) {
  uint32_t clock = static_cast<uint32_t>(tavro::now_ms());
  uint32_t last = tavro::g_last_transnum.load();
  for (;;) {
    uint32_t next = (last == 0 || static_cast<int32_t>(clock - last) > 0) ? clock : last + 1;
    if (next == 0) next = 1;
    if (tavro::g_last_transnum.compare_exchange_weak(last, next)) return next;
  }
}

extern "C" int32_t TAVRO_DIFFTIME(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

extern "C" void TAVRO_SERVER_SLEEP(int32_t n) {
  if (n <= 0) return;
  struct timespec ts = {n, 0};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
