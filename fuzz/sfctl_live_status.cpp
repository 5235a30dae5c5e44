// Fuzz target for what sfctl status reads from a monitoring endpoint: the
// body of GET /status (the whole input). Whatever comes, the figures keep
// their shape, and the words and the JSON written from them hold.
#include <cstdint>
#include <string>

#include "tools/sfctl/live_status.h"
#include "tools/sfctl/output.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string body(reinterpret_cast<const char *>(data), size);
  Item figures;
  std::string error;
  if (!liveFigures(body, &figures, &error)) {
    check(!error.empty());
    return 0;
  }
  check(figures["received"].is_object() && figures["destinations"].is_array());
  for (const Item &d : figures["destinations"]) {
    check(d["dest"]["node"].is_string() && d["dest"]["service"].is_string());
    std::string words = itemWords(d);
    check(words.find('\n') == std::string::npos);
  }
  std::string text = figures.dump(-1, ' ', false, Item::error_handler_t::replace);
  check(!text.empty());
  return 0;
}
