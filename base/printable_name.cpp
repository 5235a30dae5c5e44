// Escaping the bytes of a name field for a log line.
#include "base/printable_name.h"

#include <cstring>

const char *PrintableName(const char *field, char out[kPrintableNameSize]) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t length = field != nullptr ? strnlen(field, TAVRO_NAME_LEN) : 0;
  size_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out[at++] = static_cast<char>(c);
      continue;
    }
    out[at++] = '\\';
    out[at++] = 'x';
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 0x0f];
  }
  out[at] = '\0';
  return out;
}
