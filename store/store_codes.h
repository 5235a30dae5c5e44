// Status codes of the storing path (facility 13): matching a reply to its
// request, the store list entries of new destinations, the reply buffers.
#ifndef STORE_STORE_CODES_H
#define STORE_STORE_CODES_H

#include <cstdint>

#include "base/base_codes.h"

#define STORE_CODES(X)                                                                             \
  X(kErrNoMatchingEntry, 13300, "no list entry matches the reply")                                 \
  X(kErrStoreListNotSaved, 13301, "store list file could not be saved")                            \
  X(kErrBadDestinationName, 13302, "destination name cannot make a store file name")               \
  X(kErrStoreListFull, 13303, "every store list slot holds an entry")                              \
  X(kErrRecordTooLarge, 13320, "record above the maximum store message size")                      \
  X(kErrGetReplyRejected, 13322, "GET reply could not be parsed or its header was rejected")       \
  X(kErrUnsReplyRejected, 13323,                                                                   \
    "unsolicited reply could not be parsed or its header was rejected")                            \
  X(kErrTagNamesNotReplaced, 13327, "tag names could not be replaced")                             \
  X(kErrReplyNotConverted, 13328, "reply conversion failed")                                       \
  X(kErrRecordNoMemory, 13341, "record could not be allocated")                                    \
  X(kErrRecordNotQueued, 13342, "record could not be queued")                                      \
  X(kErrNewEntryQueue, 13624, "store queue of a new entry could not be created")

enum : int32_t { STORE_CODES(STATUS_CODE_ENUM) };

// Gives the messaging library the texts of these codes; once is enough,
// again changes nothing.
void RegisterStoreCodeTexts();

#endif
