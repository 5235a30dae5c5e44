// Status codes of the queue layer (facility 13): the store queue objects
// and the store configuration.
#ifndef QUEUES_QUEUE_CODES_H
#define QUEUES_QUEUE_CODES_H

#include <cstdint>

#include "base/base_codes.h"

#define QUEUE_CODES(X)                                                                             \
  X(kErrStoreConfigNoDlgpAddress, 13113, "no DLGP address for the store configuration")            \
  X(kErrBadDlgpName, 13117, "bad DLGP name")                                                       \
  X(kErrStoreConfigKey, 13611, "store configuration key not opened or enumerated")                 \
  X(kErrStoreConfigMaxSize, 13612, "store configuration MaxSize not read")                         \
  X(kErrStoreConfigMaxPeriod, 13613, "store configuration MaxPeriod not read")                     \
  X(kErrQueuesAlreadyInitialised, 13618, "store queues already initialised")                       \
  X(kErrQueueObjectNotCreated, 13619, "queue server object could not be created")                  \
  X(kErrQueueObjectNotInitialised, 13620, "queue server object could not be initialised")          \
  X(kErrNoQueue, 13621, "no store queue for the index")                                            \
  X(kErrQueueDeleteFailed, 13622, "store queue could not be deleted")                              \
  X(kErrQueueRecordTooLong, 13626, "record longer than the maximum store message size")            \
  X(kErrQueueAppendFailed, 13627, "append to the store queue failed")                              \
  X(kErrQueueSyncFailed, 13640, "sync of a store queue's group of appends failed")                 \
  X(kErrQueueAtSizeLimit, 13641, "store queue at its maximum queue file size")                     \
  X(kErrQueueReadFailed, 13631, "read from the store queue failed")                                \
  X(kErrQueueRemoveFailed, 13632, "remove from the store queue failed")                            \
  X(kErrQueueNameQuery, 13634, "queue name query failed or does not fit")                          \
  X(kErrQueueCountAQuery, 13635, "queue count A query failed")                                     \
  X(kErrQueueCountBQuery, 13636, "queue count B query failed")                                     \
  X(kErrQueueCountCQuery, 13637, "queue count C query failed")                                     \
  X(kErrQueueSummaryQuery, 13638, "queue summary failed or a text does not fit")                  \
  X(kErrQueueNoCursor, 13639, "the queue server has no read-ahead cursor")                        \
  X(kErrQueueFileNotSaved, 13642, "a plain file at the store queue's name could not be set aside")

// Unscoped with a fixed int32_t base, so a constant passes as an int32_t code without a cast, as
// the queue operations do when they load a status block.
enum : int32_t { QUEUE_CODES(STATUS_CODE_ENUM) };

// Gives the messaging library the texts of these codes; once is enough,
// again changes nothing.
void RegisterQueueCodeTexts();

#endif
