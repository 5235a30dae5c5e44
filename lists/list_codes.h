// Status codes of the request lists (facility 13) that several files load.
#ifndef LISTS_LIST_CODES_H
#define LISTS_LIST_CODES_H

#include <cstdint>

enum : int32_t {
  kErrNoMemory = 13001,
  kErrScanEntryNotFound = 13005,
  kErrScanListFull = 13006,   // every counted slot in use
  kErrUnsolListFull = 13007,  // every counted slot in use
  kErrShortRequest = 13008,   // message size below the header's
  kErrArgument = 13617,
};

// List ids match up to their sign (INT32_MIN included).
inline bool sameListId(int32_t a, int32_t b) {
  return a == b || static_cast<int64_t>(a) == -static_cast<int64_t>(b);
}

#endif
