#include "platform/tavro/presence_wire.h"

#include "platform/tavro/tavro.h"
#include "platform/tavro/transport_wire.h"

namespace tavro::wire {

namespace {

constexpr std::string_view kRoot = "tavro-presence.";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes escape(): only the bytes escape() keeps stand for themselves,
// and a "%XX" (upper-case hex, as escape() writes it) only for a byte it
// does not keep, so each name has one spelling. A NUL never makes a
// name (it would cut it), nor a "." a node (where a node name ends).
bool unescape(std::string_view token, bool node, std::string *out) {
  out->clear();
  for (size_t i = 0; i < token.size(); i++) {
    char c = token[i];
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (kept) {
      out->push_back(c);
      continue;
    }
    if (c != '%' || i + 2 >= token.size()) return false;
    int hi = hex_value(token[i + 1]), lo = hex_value(token[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char byte = static_cast<char>(hi * 16 + lo);
    std::string once(1, byte);
    if (byte == '\0' || (node && byte == '.') || escape(once) == once) return false;
    out->push_back(byte);
    i += 2;
  }
  return !out->empty() && out->size() < TAVRO_NAME_LEN;
}

}  // namespace

std::string presence_subject(std::string_view node, std::string_view service) {
  size_t dot = node.find('.');
  if (dot != std::string_view::npos) node = node.substr(0, dot);
  return std::string(kRoot) + escape(node) + "." + escape(service);
}

bool parse_presence(std::string_view subject, std::string_view payload, std::string *node,
                    std::string *service) {
  node->clear();
  service->clear();
  if (payload != kPresence || subject.substr(0, kRoot.size()) != kRoot) return false;
  std::string_view rest = subject.substr(kRoot.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  if (!unescape(rest.substr(0, dot), true, node) ||
      !unescape(rest.substr(dot + 1), false, service)) {
    node->clear();
    service->clear();
    return false;
  }
  return true;
}

}  // namespace tavro::wire
