// Names that arrive off the network (a node or service field of an
// address) as a log line may show them: a name may hold any byte, and a
// raw newline or escape sequence would forge or garble the log.
#ifndef BASE_PRINTABLE_NAME_H
#define BASE_PRINTABLE_NAME_H

#include <cstddef>
#include <string>

#include "base/messaging.h"

// Room for a whole field with every byte escaped, and the terminator.
constexpr size_t kPrintableNameSize = TAVRO_NAME_LEN * 4 + 1;

// The field up to its first NUL, at most TAVRO_NAME_LEN bytes, into out:
// printable ASCII as it is, every other byte and the backslash as \xHH.
// Returns out.
const char *PrintableName(const char *field, char out[kPrintableNameSize]);

// Any n bytes of network text escaped in the same way.
std::string PrintableText(const char *text, size_t n);

// The same as a temporary, for an argument of one log call:
// LogStoreText("node:%s\n", Printable(src->node).s).
struct Printable {
  char s[kPrintableNameSize];
  explicit Printable(const char *field) { PrintableName(field, s); }
};

#endif
