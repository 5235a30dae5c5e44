// Texts of status codes: the library's (facility 12), the system's
// (facility 1, errno) and the ones applications register for their own
// facilities.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/mutex.h"

namespace tavro {
namespace {

struct CodeText {
  int32_t code;
  const char *text;
};

// Searched from the top by code alone, so each code needs one row; a code without a row reads as
// "unknown error N".
const CodeText kLibTexts[] = {
    {TAVRO_E_ARG, "argument missing or out of range"},
    {TAVRO_E_NOT_INIT, "the messaging library is not initialised"},
    {TAVRO_E_CONNECT, "no connection to the messaging server"},
    {TAVRO_E_NAME_IN_USE, "the service name is served by another live process"},
    {TAVRO_E_NO_RESPONDER, "no service answers at the destination"},
    {TAVRO_E_TIMEOUT, "the destination did not answer in time"},
    {TAVRO_E_REFUSED, "the destination refused the message"},
    {TAVRO_E_DISCONNECTED, "the connection to the messaging server is down"},
    {TAVRO_E_TOO_LARGE, "the message is larger than the server accepts"},
    {TAVRO_E_MALFORMED, "the message is malformed"},
    {TAVRO_E_NOMEM, "out of memory"},
    {TAVRO_E_TRANSPORT, "transport failure"},
    {TAVRO_E_NO_DEVICE, "no device is configured for the service"},
    {TAVRO_E_CONFIG, "the settings could not be read"},
    {TAVRO_E_WINDOW_FULL, "the stream's window of messages in flight is full"},
    {TAVRO_E_RECEIVER_FULL, "the receiver's queue was full"},
    {TAVRO_E_GAP, "the receiver lacks an earlier message of the stream"},
    {TAVRO_E_STREAM_FAILED, "the stream has failed and must be reset before it sends"},
};

const char *find(const CodeText *table, size_t n, int32_t code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

// Holds the caller's table by pointer, not a copy, so the table and its texts must stay valid and
// unchanged for as long as codes are looked up.
struct Registered {
  int32_t facility;
  const TavroCodeText *table;
  int32_t count;
};

// Registrations come at start-up, lookups from every thread that logs; the
// lock keeps a late registration from racing them. A process registers a
// handful of tables: a fixed array, so registration never allocates.
constexpr int kMaxRegistered = 32;
Mutex gRegisteredLock;
Registered gRegistered[kMaxRegistered] GUARDED_BY(gRegisteredLock);
// Slots below this count are filled and stay so, since entries are added at the end and not
// removed.
int gRegisteredCount GUARDED_BY(gRegisteredLock) = 0;

bool libraryFacility(int32_t facility) {
  return facility == TAVRO_FAC_SYSTEM || facility == TAVRO_FAC_LIB;
}

// A table of the facility that lacks the code does not end the search, so one facility may spread
// its codes over several tables; where two hold the same code, the earlier registration wins. The
// returned pointer is used after the lock is released, which relies on the application's table
// staying in place.
const char *findRegistered(int32_t facility, int32_t code) {
  MutexLock hold(&gRegisteredLock);
  for (int n = 0; n < gRegisteredCount; ++n) {
    const Registered &r = gRegistered[n];
    if (r.facility != facility) continue;
    for (int32_t i = 0; i < r.count; ++i)
      if (r.table[i].code == code) return r.table[i].text;
  }
  return nullptr;
}

}  // namespace

// The facility picks the one source that is asked. With no table registered for facility 40, code
// 7 gives "unknown error 7"; a row whose text is null ends the same way.
std::string code_text(int32_t facility, int32_t code) {
  const char *t = nullptr;
  if (facility == TAVRO_FAC_SYSTEM) return std::strerror(code);
  if (facility == TAVRO_FAC_LIB)
    t = find(kLibTexts, std::size(kLibTexts), code);
  else
    t = findRegistered(facility, code);
  if (t) return t;
  char buf[64];
  std::snprintf(buf, sizeof buf, "unknown error %d", static_cast<int>(code));
  return buf;
}

}  // namespace tavro

extern "C" void TAVRO_REGISTER_CODE_TEXTS(int32_t facility, const TavroCodeText *table,
                                          int32_t count) {
  using namespace tavro;
  // Tables for the system and library facilities are turned away because code_text never looks for
  // those among the registered ones.
  if (table == nullptr || count <= 0 || libraryFacility(facility)) return;
  guarded(nullptr, [&] {
    MutexLock hold(&gRegisteredLock);
    // Registering the same table again takes no second slot. The count is not compared, so a
    // repeat with a larger count leaves the first one in force.
    for (int n = 0; n < gRegisteredCount; ++n)
      if (gRegistered[n].facility == facility && gRegistered[n].table == table) return;
    // Once all 32 slots are taken, a further table is dropped without a report to the caller.
    if (gRegisteredCount < kMaxRegistered)
      gRegistered[gRegisteredCount++] = {facility, table, count};
  });
}
