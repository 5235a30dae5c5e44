// The check a reply's header passes before the reply is stored: a header
// with a bad field is dumped to the log and not stored.
#ifndef STORE_HEADER_CHECK_H
#define STORE_HEADER_CHECK_H

#include <cstdint>

// 1 when the header may be stored; 0 when it was rejected (the dump is then
// logged under the store service name). The message holds at least the
// 292-byte header. listId serves only the dump.
int CheckStoreMessageHeader(const char *message, int32_t listId);

#endif
