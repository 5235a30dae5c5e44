// A stored record: what a store queue holds for each message the Store
// Process stores, and what a ForwardThread reads back.
//
//   record (4 + n):  store time u32 | message (n bytes)
//
// The store time is seconds since 1970, unsigned, little-endian: when the
// record was made. The message follows byte for byte as it was received;
// its own header gives its size, which a well-formed record holds whole.
// No record is longer than kMaxStoredMessageSize, and every read of a store
// queue has a buffer of that size.
#ifndef QUEUES_STORED_RECORD_H
#define QUEUES_STORED_RECORD_H

#include <cstdint>
#include <cstring>

#include "platform/tavro/bytes.h"

inline constexpr uint32_t kStoredRecordTimeOffset = 0;
inline constexpr uint32_t kStoredRecordTimeSize = 4;
inline constexpr uint32_t kStoredRecordMessageOffset =
    kStoredRecordTimeOffset + kStoredRecordTimeSize;
// The largest record (so the largest message is 4 bytes less), and every
// read buffer's size.
inline constexpr int32_t kMaxStoredMessageSize = 20971520;

// The length of the record of a message of messageSize bytes.
inline uint64_t storedRecordLength(uint32_t messageSize) {
  return uint64_t{kStoredRecordTimeSize} + messageSize;
}

// Writes the part of a record before its message: the store time, into
// kStoredRecordTimeSize bytes. A writer that appends the message from
// where it lies (EnqueueStoredRecord) puts this in front of it.
inline void encodeStoredRecordTime(uint32_t storeTime, char *prefix) {
  tavro::wr32(prefix + kStoredRecordTimeOffset, storeTime);
}

// Writes the record of message (messageSize bytes) made at storeTime into
// record, which holds storedRecordLength(messageSize) bytes.
inline void encodeStoredRecord(uint32_t storeTime, const char *message, uint32_t messageSize,
                               char *record) {
  encodeStoredRecordTime(storeTime, record);
  std::memcpy(record + kStoredRecordMessageOffset, message, messageSize);
}

// The fields of a record of length bytes; false when it is too short to
// hold a store time. The message is at storedMessage(record).
inline bool decodeStoredRecord(const char *record, uint32_t length, uint32_t *storeTime,
                               uint32_t *messageSize) {
  if (length < kStoredRecordTimeSize) return false;
  *storeTime = tavro::rd32(record + kStoredRecordTimeOffset);
  *messageSize = length - kStoredRecordTimeSize;
  return true;
}

inline char *storedMessage(char *record) { return record + kStoredRecordMessageOffset; }
inline const char *storedMessage(const char *record) {
  return record + kStoredRecordMessageOffset;
}

#endif
