#include "tools/sfctl/output.h"

#include <cstdio>
#include <ctime>

std::string escaped(const char *text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '=') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "-" : out;
}

std::string addressText(const ServiceAddress &address) {
  return escaped(address.node, sizeof address.node) + "/" +
         escaped(address.service, sizeof address.service);
}

std::string utcTime(uint32_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[32];
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return "-";
  return buf;
}

void complain(const std::string &text) { std::fprintf(stderr, "sfctl: %s\n", text.c_str()); }
