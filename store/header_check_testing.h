// What tests ask of the header check and the process never does.
#ifndef STORE_HEADER_CHECK_TESTING_H
#define STORE_HEADER_CHECK_TESTING_H

#include <cstddef>
#include <cstdint>

#include "store/header_check.h"

// The dump of a header, as CheckStoreMessageHeader logs it, into text
// (at most size bytes, terminator included).
void DumpStoreMessageHeader(const char *message, int32_t listId, char *text, size_t size);

#endif
