// What tests do to the store configuration and the process never does.
#ifndef QUEUES_STORE_CONFIG_TESTING_H
#define QUEUES_STORE_CONFIG_TESTING_H

#include "queues/store_config.h"

// Marks the cache stale again.
void ResetStoreConfigCache();

#endif
