// Small text and byte helpers of the library.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/tavro/internal.h"

// Edits C strings in place or writes into the caller's buffer, without allocating; the functions
// do not depend on each other and each leaves its text null-terminated.
extern "C" void TAVRO_FILTER_CRLF(char *text) {
  if (!text) return;
  char *w = text;
  for (char *r = text; *r; ++r)
    if (*r != '\r' && *r != '\n') *w++ = *r;
  *w = '\0';
}

extern "C" char *tavro_lefttrim(char *text) {
  if (!text) return text;
  size_t skip = 0;
  while (text[skip] == ' ' || text[skip] == '\t') ++skip;
  // The ranges overlap, hence memmove; the extra byte carries the terminator, so "  ab" moves 3
  // bytes.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

// "\n<label> [<printable bytes>]", non-printable bytes shown as '.'.
extern "C" char *TAVRO_DAL_ASCDUMP(const char *label, const void *bytes, int32_t count,
                                   char *text_end, size_t room) {
  if (!text_end || room == 0) return text_end;
  const unsigned char *b = static_cast<const unsigned char *>(bytes);
  int n = std::snprintf(text_end, room, "\n%s [", label ? label : "");
  if (n < 0 || static_cast<size_t>(n) >= room) {
    text_end[room - 1] = '\0';
    return text_end + std::strlen(text_end);
  }
  size_t pos = static_cast<size_t>(n);
  // Two bytes stay back for ']' and the terminator: label "A" and room 10 give a 4-byte prefix,
  // then at most 4 dumped bytes.
  for (int32_t i = 0; b && i < count && pos + 2 < room; ++i)
    text_end[pos++] = std::isprint(b[i]) ? static_cast<char>(b[i]) : '.';
  if (pos + 1 < room) text_end[pos++] = ']';
  text_end[pos] = '\0';
  return text_end + pos;
}
