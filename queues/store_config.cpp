/*
 * Finds the store limits configured for a client node in the registry and remembers the answer for
 * the last node asked about. GetClientMaxSize and GetClientMaxPeriod both go through lookup, which
 * calls ReadRegSnfCfg only when the node differs from the cached one, so asking for both values
 * costs one registry read. The DLGP address must be set before the first lookup, because an answer
 * found without it is cached like any other. Address and cache are plain globals without a lock,
 * so calls must not overlap. Messages go through logf to LogRegistryError, which writes the debug
 * log.
 */
#include "queues/store_config.h"
#include "queues/store_config_testing.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_block.h"
#include "platform/os/registry.h"
#include "platform/os/system_error.h"
#include "queues/queue_codes.h"

namespace {

constexpr int32_t kNotFound = 2;
const char kFunction[] = "ReadRegSnfCfg";

ServiceAddress g_dlgp = {};
// The stale flag starts at 1 so that a client with an empty node name cannot match the zeroed name
// before anything was read.
StoreFileConfig g_cache = {-1, -1, {0}, 1};

// A name that fills its array has no terminator, so the length is bounded by n.
std::string field(const char *f, size_t n) { return std::string(f, strnlen(f, n)); }

void logf(int32_t code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(int32_t code, const char *fmt, ...) {
  char block[1024];
  TextBlock text(block, sizeof block);
  va_list ap;
  va_start(ap, fmt);
  text.AddV(fmt, ap);
  va_end(ap);
  LogRegistryError(kFunction, text.text(), code);
}

void lookup(const ServiceAddress *client) {
  std::string node = field(client->node, sizeof client->node);
  bool same = !g_cache.stale &&
              strcasecmp(node.c_str(), field(g_cache.client, TAVRO_NAME_LEN).c_str()) == 0;
  if (same) return;
  StatusBlock own;
  ReadRegSnfCfg(node.c_str(), &g_cache.maxSize, &g_cache.maxPeriod, &own);
  std::memcpy(g_cache.client, client, sizeof g_cache.client);
  // Failed and unconfigured lookups are cached too; the registry is read again only for another
  // node or after ResetStoreConfigCache.
  g_cache.stale = 0;
}

}  // namespace

void SetStoreConfigDlgpAddress(const ServiceAddress *dlgp) {
  if (dlgp) g_dlgp = *dlgp;
  else g_dlgp = ServiceAddress{};
}

void ResetStoreConfigCache() { g_cache = {-1, -1, {0}, 1}; }

int32_t GetClientMaxSize(const ServiceAddress *client) {
  if (!client) return -1;
  lookup(client);
  return g_cache.maxSize;
}

int32_t GetClientMaxPeriod(const ServiceAddress *client) {
  if (!client) return -1;
  lookup(client);
  return g_cache.maxPeriod;
}

void LogRegistryError(const char *functionName, const char *text, int32_t errorCode) {
  char line[2048];
  if (errorCode == 0) {
    if (!text) return;
    std::snprintf(line, sizeof line, "%s", text);
  } else {
    std::string message;
    int32_t lookupError = SystemErrorText(errorCode, &message);
    if (lookupError == 0) {
      // The filter works on the text in place, so it gets a writable, terminated copy.
      std::vector<char> m(message.begin(), message.end());
      m.push_back('\0');
      TAVRO_FILTER_CRLF(m.data());
      if (text) std::snprintf(line, sizeof line, "%s,\nerror=%d: %s", text, errorCode, m.data());
      else std::snprintf(line, sizeof line, "error=%d: %s", errorCode, m.data());
    } else if (text) {
      // Both codes are kept: code 5 whose own lookup fails with 317 gives the caller's text, then
      // "WNT Unknown Error=5, FormatMessage error=317".
      std::snprintf(line, sizeof line, "%s\nWNT Unknown Error=%d, FormatMessage error=%d", text,
                    errorCode, lookupError);
    } else {
      std::snprintf(line, sizeof line, "\nWNT Unknown Error=%d, FormatMessage error=%d", errorCode,
                    lookupError);
    }
  }
  KernelDebugLog("[%s] [%s]", functionName ? functionName : "", line);
}

int32_t ReadRegSnfCfg(const char *clientNode, int32_t *maxSize, int32_t *maxPeriod,
                      StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  int32_t sink1, sink2;
  // Null outputs are pointed at local sinks, so the code below can write and log both values
  // without checking again.
  if (!maxSize) maxSize = &sink1;
  if (!maxPeriod) maxPeriod = &sink2;
  *maxSize = -1;
  *maxPeriod = -1;
  const std::string client = clientNode ? clientNode : "";
  const std::string dlgpNode = field(g_dlgp.node, sizeof g_dlgp.node);
  const std::string dlgpService = field(g_dlgp.service, sizeof g_dlgp.service);
  if (dlgpNode.empty() || dlgpService.empty()) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrBadDlgpName, status);
    // Code 0 makes LogRegistryError write the sentence alone, with no error suffix.
    logf(0,
         "Bad DLGP name, could not retrieve store file config in registry, assumed Max "
         "Size=[%d], Max Period=[%d] for client node=[%s]",
         *maxSize, *maxPeriod, client.c_str());
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrStoreConfigNoDlgpAddress, status);
    return 0;
  }
  char keyPath[512];
  std::snprintf(keyPath, sizeof keyPath, "Software\\Quarvex\\TAVRO\\TAVRO_SCANNER_%s_CFG",
                dlgpService.c_str());
  // Stays 1 when a key, subkey or value is absent, since not being configured is a normal outcome;
  // other errors turn it to 0.
  int32_t result = 1;
  RegistryKey key, sub;
  int32_t rc = RegistryOpenKey(nullptr, keyPath, &key);
  if (rc != 0) {
    if (rc != kNotFound) {
      logf(rc, "Error %s key=[%s]", "Opening", keyPath);
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrStoreConfigKey, status);
      result = 0;
    }
    return result;
  }
  uint32_t count = 0;
  rc = RegistrySubkeyCount(key, &count);
  if (rc != 0) {
    if (rc != kNotFound) {
      logf(rc, "Error %s key=[%s]", "Enumerating", keyPath);
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrStoreConfigKey, status);
      result = 0;
    }
    RegistryCloseKey(&key);
    return result;
  }
  std::string match;
  for (uint32_t i = 0; i < count && match.empty(); ++i) {
    std::string name;
    rc = RegistryEnumSubkey(key, i, &name);
    if (rc != 0) {
      // Fewer subkeys than were counted can mean that one was removed meanwhile, so not found just
      // ends the search.
      if (rc != kNotFound) result = 0;
      break;
    }
    if (name.size() > 260) name.resize(260);
    if (strcasecmp(name.c_str(), client.c_str()) == 0) match = name;
  }
  // Names are matched without regard to case, and the registry's own spelling is opened. No match
  // is treated like a subkey that has vanished: the limits stay -1 and result is unchanged.
  int32_t opened = match.empty() ? kNotFound : RegistryOpenKey(&key, match, &sub);
  if (opened != 0 && opened != kNotFound) result = 0;
  if (opened == 0) {
    rc = RegistryQueryInt32(sub, "MaxSize", maxSize);
    if (rc != 0 && rc != kNotFound) {
      logf(rc, "%s value=[%s\\%s], assuming = [%d]", "Querying", keyPath, "MaxSize", *maxSize);
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrStoreConfigMaxSize, status);
      result = 0;
    } else if (rc == 0) {
      // Reached only when MaxSize was read: a subkey holding just MaxPeriod leaves both limits at
      // -1 and still returns 1.
      rc = RegistryQueryInt32(sub, "MaxPeriod", maxPeriod);
      if (rc != 0 && rc != kNotFound) {
        logf(rc, "%s value=[%s\\%s], assuming = [%d]", "Querying", keyPath, "MaxPeriod",
             *maxPeriod);
        TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrStoreConfigMaxPeriod, status);
        result = 0;
      }
    }
  }
  RegistryCloseKey(&sub);
  RegistryCloseKey(&key);
  return result;
}
