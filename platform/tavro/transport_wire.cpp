#include "platform/tavro/transport_wire.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/tavro/internal.h"
#include "platform/tavro/setting_table.h"

namespace tavro::wire {

std::string field_name(const char *field) {
  if (!field) return {};
  return std::string(field, strnlen(field, TAVRO_NAME_LEN));
}

std::string escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // Percent sign, two digits and the terminator fill hex exactly. c is unsigned, so byte 0xE9
      // prints as %E9 and not as a sign-extended number.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

static std::string_view node_part(std::string_view node) {
  size_t dot = node.find('.');
  return dot == std::string_view::npos ? node : node.substr(0, dot);
}

// Escaping turns a dot inside a service name into %2E, so it cannot add a token: node "web1.lan"
// with service "A.B" gives "tavro.web1.A%2EB".
std::string service_subject(std::string_view node, std::string_view service) {
  return "tavro." + escape(node_part(node)) + "." + escape(service);
}

std::string kind_subject(std::string_view node, std::string_view service, Kind kind) {
  return service_subject(node, service) + "." + kind_token(kind);
}

std::string listen_subject(std::string_view node, std::string_view service) {
  return service_subject(node, service) + ".*";
}

Kind kind_of(const char *msg) {
  uint32_t type = rd32(msg + TAVRO_OFF_MSGTYPE);
  if (type == TAVRO_MT_REPLY) return Kind::kReply;
  if (type != TAVRO_MT_REQ) return Kind::kControl;
  switch (rd32(msg + TAVRO_OFF_TRANSTYPE)) {
    case TAVRO_TT_GET:
    case TAVRO_TT_GETHIST:
    case TAVRO_TT_PUT:
    case TAVRO_TT_DECL:
    case TAVRO_TT_CANC:
      return Kind::kRequest;
    default:
      return Kind::kControl;
  }
}

const char *kind_token(Kind kind) {
  switch (kind) {
    case Kind::kRequest: return "req";
    case Kind::kReply: return "rep";
    case Kind::kControl: break;
  }
  return "ctl";
}

bool kind_of_token(std::string_view token, Kind *kind) {
  for (Kind k : {Kind::kRequest, Kind::kReply, Kind::kControl}) {
    if (token == kind_token(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

std::string version_subject(std::string_view node) {
  return "tavro." + escape(node_part(node)) + "._version";
}

std::string local_node() {
  std::string node = settings::node();
  if (node.empty()) {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) node = host;
  }
  node = std::string(node_part(node));
  if (node.size() >= TAVRO_NAME_LEN) node.resize(TAVRO_NAME_LEN - 1);
  return node.empty() ? "localhost" : node;
}

int32_t check_arrival(std::string_view subject, const char *p, size_t len, Kind *kind,
                      std::string *why) {
  size_t dot = subject.rfind('.');
  std::string_view token = dot == std::string_view::npos ? subject : subject.substr(dot + 1);
  if (!kind_of_token(token, kind)) {
    *why = "no kind of message travels on this subject";
    return TAVRO_E_REFUSED;
  }
  // kind_of reads header fields without a length test, so the frame check must come first. *kind
  // already holds the subject's kind here, even if the frame is then refused.
  if (int32_t code = check_frame(p, len, why)) return code;
  Kind carried = kind_of(p);
  if (carried == *kind) return 0;
  *why = std::string("a ") + kind_token(carried) + " message on the " + kind_token(*kind) +
         " subject";
  return TAVRO_E_REFUSED;
}

int32_t check_frame(const char *p, size_t len, std::string *why) {
  auto bad = [&](const char *reason) {
    if (why) *why = reason;
    return static_cast<int32_t>(TAVRO_E_MALFORMED);
  };
  if (!p || len < TAVRO_HDR_SIZE) return bad("shorter than a message header");
  if (rd16(p + TAVRO_OFF_SIG) != TAVRO_MSG_SIG) return bad("wrong message signature");
  if (rd32(p + TAVRO_OFF_SIZE) != len) return bad("message size differs from the bytes received");
  // Widened to 64 bits before the multiplication: a large count taken from the message could wrap
  // in 32 bits and slip past the next test.
  uint64_t tpl_end = TAVRO_HDR_SIZE + uint64_t{rd32(p + TAVRO_OFF_TPLSIZE)} * TAVRO_TPL_ITEM_SIZE;
  if (tpl_end > len) return bad("template runs past the end of the message");
  return 0;
}

}  // namespace tavro::wire
