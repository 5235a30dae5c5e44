#include "platform/os/system_error.h"

#include <cerrno>
#include <cstring>

int32_t SystemErrorText(int32_t code, std::string *text) {
  char buf[256];
  // The GNU strerror_r returns its text, which may not be buf.
  const char *msg = strerror_r(code, buf, sizeof buf);
  if (!msg || !*msg || std::strncmp(msg, "Unknown error", 13) == 0) return EINVAL;
  if (text) *text = msg;
  return 0;
}
