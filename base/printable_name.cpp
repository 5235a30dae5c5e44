// Escaping the bytes of a name field for a log line.
#include "base/printable_name.h"

#include <cstring>

namespace {

// Writes the n bytes escaped at out, which has room for 4 * n; returns the
// length written.
size_t escapeInto(const char *text, size_t n, char *out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out[at++] = static_cast<char>(c);
      continue;
    }
    out[at++] = '\\';
    out[at++] = 'x';
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 0x0f];
  }
  return at;
}

}  // namespace

const char *PrintableName(const char *field, char out[kPrintableNameSize]) {
  size_t length = field != nullptr ? strnlen(field, TAVRO_NAME_LEN) : 0;
  out[escapeInto(field, length, out)] = '\0';
  return out;
}

std::string PrintableText(const char *text, size_t n) {
  if (text == nullptr) return {};
  std::string out(n * 4, '\0');
  out.resize(escapeInto(text, n, out.data()));
  return out;
}
