// Fuzz target for what a service takes in: a subject (the input up to its
// first NUL) and a payload (the rest). A message it takes holds a sound
// header of the kind the subject names; every other one has a reason.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/tavro/tavro.h"
#include "platform/tavro/transport_wire.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tavro::wire;
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t nul = in.find('\0');
  std::string subject = in.substr(0, nul);
  // The payload in a block of its own, exactly its size, as a delivery has it.
  std::string rest = nul == std::string::npos ? std::string() : in.substr(nul + 1);
  std::unique_ptr<char[]> payload(new char[rest.size() ? rest.size() : 1]);
  if (!rest.empty()) std::memcpy(payload.get(), rest.data(), rest.size());
  Kind kind = Kind::kControl;
  std::string why;
  int32_t code = check_arrival(subject, rest.empty() ? nullptr : payload.get(), rest.size(), &kind,
                               &why);
  if (code == 0) {
    check(why.empty() && rest.size() >= TAVRO_HDR_SIZE);
    check(kind_of(payload.get()) == kind);
    check(subject.size() >= 3 && subject.compare(subject.size() - 3, 3, kind_token(kind)) == 0);
  } else {
    check(!why.empty());
    check(code == TAVRO_E_REFUSED || code == TAVRO_E_MALFORMED);
  }
  return 0;
}
