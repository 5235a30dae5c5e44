// Store file names come from addresses that arrive off the network, so a
// name that could step out of the store directory is refused.
#include "lists/store_file_name.h"

#include <memory>
#include <vector>

#include <cstdio>
#include <cstring>

#include "base/process.h"

namespace {

constexpr size_t kStoreNameSize = 1028;

// The name as a string of at most 31 bytes, or false when it is unsafe or
// fills its field without an end: the transport delivers no such name, and
// a cut one would be another destination's file.
bool safeName(const char *field, char out[TAVRO_NAME_LEN + 1]) {
  size_t n = strnlen(field, TAVRO_NAME_LEN);
  if (n == 0 || n >= TAVRO_NAME_LEN) return false;
  memcpy(out, field, n);
  out[n] = '\0';
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return strstr(out, "..") == nullptr;
}

}  // namespace

const char *MakeStoreFileName(const ServiceAddress *dest) {
  // A buffer per thread, on the heap so that threads that never build a
  // name pay nothing for it.
  thread_local std::unique_ptr<char[]> buffer;
  if (dest == nullptr) return nullptr;
  if (!buffer) buffer = std::make_unique<char[]>(kStoreNameSize);
  char *name = buffer.get();
  char node[TAVRO_NAME_LEN + 1];
  char service[TAVRO_NAME_LEN + 1];
  if (!safeName(dest->node, node) || !safeName(dest->service, service)) return nullptr;
  // The node as the transport delivers to it: two addresses that reach
  // different places never share a name, and a node without "." keeps the
  // name stored queues already have.
  char *dot = strchr(node, '.');
  if (dot == node) return nullptr;
  if (dot != nullptr) *dot = '\0';

  char dir[TAVRO_ENV_DATADIR_LEN + 2];
  size_t dirLen = strnlen(gProcess.directory, sizeof gProcess.directory);
  if (dirLen > 0) {
    snprintf(dir, sizeof dir, "%.*s%s", static_cast<int>(dirLen), gProcess.directory,
             gProcess.directory[dirLen - 1] == '/' ? "" : "/");
  } else {
    std::vector<char> record(TAVRO_ENV_SIZE);
    const char *env = record.data();
    if (TAVRO_CLIENT_ENVIRONMENT(record.data()) != 0) return nullptr;
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(TAVRO_ENV_DATADIR_LEN),
             env + TAVRO_ENV_DATADIR_OFF);
  }
  int n = snprintf(name, kStoreNameSize, "%sTAVRO_STORE_%s.%s", dir, node, service);
  if (n < 0 || static_cast<size_t>(n) >= kStoreNameSize) return nullptr;
  return name;
}
