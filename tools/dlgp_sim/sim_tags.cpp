// How simulated values move. Counters follow the reply number so a client
// can see gaps; the others follow the clock.
#include "tools/dlgp_sim/sim_tags.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/tavro/tavro.h"

namespace {

// Searching backwards from position 0 can match only at the start of s, so the rest of the name is
// never scanned.
bool hasPrefix(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

}  // namespace

TagKind KindOfTag(const std::string &name) {
  if (hasPrefix(name, "CNT.")) return TagKind::kCounter;
  if (hasPrefix(name, "I16.")) return TagKind::kInt16;
  if (hasPrefix(name, "SIN.")) return TagKind::kSine;
  if (hasPrefix(name, "DBL.")) return TagKind::kDouble;
  if (hasPrefix(name, "STR.")) return TagKind::kString;
  return TagKind::kRamp;
}

uint16_t TypeOfKind(TagKind kind) {
  switch (kind) {
    case TagKind::kCounter: return TAVRO_DT_INT32;
    case TagKind::kInt16: return TAVRO_DT_INT16;
    case TagKind::kDouble: return TAVRO_DT_DOUBLE;
    case TagKind::kString: return TAVRO_DT_STRING;
    // Ramp and sine both land here. The type, the size in SizeOfKind and the variable copied in
    // WriteTagValue must agree for each kind.
    default: return TAVRO_DT_FLOAT;
  }
}

uint32_t SizeOfKind(TagKind kind, uint32_t stringSize) {
  switch (kind) {
    case TagKind::kCounter: return 4;
    case TagKind::kInt16: return 2;
    case TagKind::kDouble: return 8;
    case TagKind::kString: return stringSize;
    default: return 4;
  }
}

// For the numeric kinds size must be at least SizeOfKind(kind), because their copies do not look
// at size.
void WriteTagValue(TagKind kind, uint64_t seq, double seconds, char *out, uint32_t size) {
  std::memset(out, 0, size);
  switch (kind) {
    case TagKind::kCounter: {
      int32_t v = static_cast<int32_t>(seq);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case TagKind::kInt16: {
      // Runs from 0 to 32767 and starts again at 0, so the value never turns negative: seq 32768
      // gives 0.
      int16_t v = static_cast<int16_t>(seq % 32768);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case TagKind::kRamp: {
      float v = static_cast<float>(std::fmod(seconds, 1000.0));
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case TagKind::kSine: {
      // One full wave a minute: 15 seconds gives 100, 45 seconds gives -100.
      float v = static_cast<float>(100.0 * std::sin(2.0 * M_PI * std::fmod(seconds, 60.0) / 60.0));
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case TagKind::kDouble: {
      double v = std::fmod(seconds, 86400.0);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case TagKind::kString: {
      char text[64];
      int n = std::snprintf(text, sizeof text, "text-%llu",
                            static_cast<unsigned long long>(seconds / 10.0));
      // The text changes every ten seconds: 25 seconds gives "text-2". A text that does not fit is
      // cut to size - 1 bytes, and the memset above supplies the closing NUL: size 4 holds "tex".
      if (n > 0 && size > 0) std::memcpy(out, text, static_cast<size_t>(n) < size ? n : size - 1);
      break;
    }
  }
}
