// The store configuration: a maximum store size and period per client node
// of the DLGP service, looked up in the registry and cached for the last
// client. The values are only logged and cached: store list entries carry
// the limits of the command line.
#ifndef QUEUES_STORE_CONFIG_H
#define QUEUES_STORE_CONFIG_H

#include <cstdint>

#include "base/messaging.h"

struct StoreFileConfig {
  int32_t maxSize;    // -1 when not configured
  int32_t maxPeriod;  // -1 when not configured
  char client[64];    // the client's address as given; its node name is compared
  int32_t stale;      // 1 until the first lookup
};

// Start-up hands over the DLGP address; the key path is built from it.
void SetStoreConfigDlgpAddress(const ServiceAddress *dlgp);
int32_t GetClientMaxSize(const ServiceAddress *client);
int32_t GetClientMaxPeriod(const ServiceAddress *client);
// 1 when the lookup ended normally (found or not configured), 0 after a
// failure; both outputs are -1 unless read.
int32_t ReadRegSnfCfg(const char *clientNode, int32_t *maxSize, int32_t *maxPeriod,
                      StatusBlock *status);
void LogRegistryError(const char *functionName, const char *text, int32_t errorCode);

#endif
