/*
 * Makes the texts and items that the sfctl subcommands share and writes them out. Names go into an
 * item as they stand; they are escaped when itemWords passes each value through valueWord, so the
 * JSON form is not escaped that way. Results go to standard output and complaints to standard
 * error, which keeps the output fit for another program to read.
 */
#include "tools/sfctl/output.h"

#include <cstdio>
#include <cstring>
#include <ctime>

std::string escaped(const char *text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // "a b=1" becomes "a%20b%3D1". The "%" is escaped as well, so that a written %XX can be told
    // from the same characters in the name.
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

std::string rawText(const char *text, size_t max) {
  // A field filled to its last byte has no NUL, so the search stops at max and the whole field is
  // taken.
  const void *nul = std::memchr(text, '\0', max);
  return std::string(text, nul ? static_cast<const char *>(nul) - text : max);
}

std::string addressText(const ServiceAddress &address) {
  return escaped(address.node, sizeof address.node) + "/" +
         escaped(address.service, sizeof address.service);
}

Item addressItem(const ServiceAddress &address) {
  return Item{{"node", rawText(address.node, sizeof address.node)},
              {"service", rawText(address.service, sizeof address.service)}};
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

namespace {

std::string valueWord(const Item &v) {
  if (v.is_null()) return "-";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_string()) {
    const std::string &s = v.get_ref<const std::string &>();
    return escaped(s.c_str(), s.size());
  }
  if (v.is_object() && v.contains("node") && v.contains("service"))
    return valueWord(v["node"]) + "/" + valueWord(v["service"]);
  if (v.is_array()) {
    std::string out;
    // Two numbers 0 and 7 become "0,7", with no blank that would split the word.
    for (const Item &e : v) out += (out.empty() ? "" : ",") + valueWord(e);
    return out;
  }
  return v.dump();
}

}  // namespace

std::string itemWords(const Item &item) {
  std::string out;
  for (auto it = item.begin(); it != item.end(); ++it)
    out += (out.empty() ? "" : " ") + it.key() + "=" + valueWord(it.value());
  return out;
}

void printJson(const Item &document) {
  std::string text = document.dump(2, ' ', false, Item::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}
