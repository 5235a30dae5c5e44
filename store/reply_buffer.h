// The reply buffers: per store list index, copies of messages waiting to be
// put into the index's store queue, oldest first. Main thread only.
#ifndef STORE_REPLY_BUFFER_H
#define STORE_REPLY_BUFFER_H

#include <cstdint>

#include "base/messaging.h"

class Batch;

constexpr uint32_t kReplyBufferSlots = 255;
// A buffer keeps older copies only while the newer ones add up to this.
constexpr uint32_t kReplyBufferWindow = 64000;

struct ReplyBufferSlot {
  char *copy;  // owned
  uint32_t length;
};

struct ReplyBuffer {
  ReplyBufferSlot slots[kReplyBufferSlots];
  uint32_t first;  // slots first..next-1 hold copies
  uint32_t next;
};

// Start-up: every buffer empty, every copy freed.
void ClearReplyBuffers();

// Adds a copy of message to the buffer of index.
void BufferSFMessage(int32_t index, const char *message);
// Queues every copy held for index, oldest first, through the batch, and
// empties the buffer; every copy is tried, and the status is the first
// failure met.
void FlushSFMessages(int32_t index, Batch &batch, StatusBlock *status);
// Queues the copy in one slot of index's buffer as a stored record (the
// store time, then the message) through the batch.
void StoreSFMessage(int32_t index, uint32_t slot, Batch &batch, StatusBlock *status);
// Queues message for index behind every copy the buffer holds, as
// BufferSFMessage then FlushSFMessages do. With the buffer empty, the usual
// case, the record is written from message where it lies: no copy is made.
void StoreSFMessageNow(int32_t index, const char *message, Batch &batch, StatusBlock *status);

#endif
