// Two addresses name the same service when their node names agree up to
// the first "." (within 31 characters) and their service names agree.
#include "lists/service_address.h"

#include <cstring>

namespace {

// A node name with a dotted suffix names the node without it.
size_t nodeKeyLength(const char *node) {
  size_t n = strnlen(node, TAVRO_NAME_LEN - 1);
  const void *dot = std::memchr(node, '.', n);
  return dot ? static_cast<size_t>(static_cast<const char *>(dot) - node) : n;
}

}  // namespace

int sameServiceAddress(const ServiceAddress *a, const ServiceAddress *b) {
  if (!a || !b) return 0;
  size_t na = nodeKeyLength(a->node);
  if (na != nodeKeyLength(b->node) || std::memcmp(a->node, b->node, na) != 0) return 0;
  return std::strncmp(a->service, b->service, TAVRO_NAME_LEN) == 0 ? 1 : 0;
}

void appendServiceAddressKey(std::string *key, const ServiceAddress *a) {
  if (!key || !a) return;
  key->append(a->node, nodeKeyLength(a->node));
  key->push_back('\0');  // no node key holds one
  key->append(a->service, strnlen(a->service, TAVRO_NAME_LEN));
}

int addressFits(const ServiceAddress *a) {
  if (!a) return 0;
  size_t node = strnlen(a->node, TAVRO_NAME_LEN), service = strnlen(a->service, TAVRO_NAME_LEN);
  return node > 0 && node < TAVRO_NAME_LEN && service > 0 && service < TAVRO_NAME_LEN ? 1 : 0;
}

void cutNodeAtFirstDot(ServiceAddress *a) {
  if (!a) return;
  void *dot = std::memchr(a->node, '.', strnlen(a->node, TAVRO_NAME_LEN));
  if (dot) {
    char *from = static_cast<char *>(dot);
    std::memset(from, 0, static_cast<size_t>(a->node + TAVRO_NAME_LEN - from));
  }
}
