// Service addresses for tests: built from a node and a service name, read
// back, and compared.
#ifndef TESTS_SUPPORT_ADDRESSES_H
#define TESTS_SUPPORT_ADDRESSES_H

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/tavro/tavro.h"

// node and service, each cut to its field, the rest zeros (a name of the
// field's whole width has no terminator, as on the wire).
inline ServiceAddress MakeAddress(std::string_view node, std::string_view service) {
  ServiceAddress a;
  std::memset(&a, 0, sizeof a);
  std::memcpy(a.node, node.data(), std::min(node.size(), sizeof a.node));
  std::memcpy(a.service, service.data(), std::min(service.size(), sizeof a.service));
  return a;
}

// The name in a node or service field: up to its first NUL, at most the
// field's width.
inline std::string FieldName(const char *field) {
  return std::string(field, strnlen(field, TAVRO_NAME_LEN));
}

// The same names in both fields (compared up to their terminators).
inline bool SameAddress(const ServiceAddress &a, const ServiceAddress &b) {
  return std::strncmp(a.node, b.node, TAVRO_NAME_LEN) == 0 &&
         std::strncmp(a.service, b.service, TAVRO_NAME_LEN) == 0;
}

#endif
