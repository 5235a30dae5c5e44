// Fuzz target for what a presence listener receives: a subject and a
// payload, split at the input's first NUL. What parses must be names the
// announcing side writes back to the same subject.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/tavro/presence_wire.h"
#include "platform/tavro/tavro.h"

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
  std::string payload = nul == std::string::npos ? std::string(kPresence) : in.substr(nul + 1);
  std::string node, service;
  if (!parse_presence(subject, payload, &node, &service)) {
    check(node.empty() && service.empty());
    return 0;
  }
  check(!node.empty() && node.size() < TAVRO_NAME_LEN && !service.empty() &&
        service.size() < TAVRO_NAME_LEN);
  check(node.find('\0') == std::string::npos && node.find('.') == std::string::npos &&
        service.find('\0') == std::string::npos);
  check(presence_subject(node, service) == subject);
  return 0;
}
