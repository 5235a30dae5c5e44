// The reply buffers and the step that turns a buffered copy into a stored
// record. Buffers are allocated on first use, so the 15000 indexes cost
// nothing until a destination is stored for.
#include "store/reply_buffer.h"
#include "store/reply_buffer_testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "base/store_log.h"
#include "forward/destination_counters.h"
#include "forward/forward_registry.h"
#include "lists/list_tables.h"
#include "platform/queue_summary/queue_summary.h"
#include "queues/sf_queue_objects.h"
#include "queues/stored_record.h"
#include "store/batch.h"
#include "store/store_codes.h"

namespace {

// One buffer per store list index, null until first used. The live copies are the slots from first
// up to, but not including, next; the buffer owns them.
ReplyBuffer *gBuffers[kListSlots];

void logDropped(int32_t index, uint32_t dropped, const char *why) {
  LogStoreText("HV.77 Store task dropped %u buffered message(s) of store list entry %d: %s\n",
               dropped, static_cast<int>(index), why);
}

// Null means either an index outside the list or no memory. The zeroed allocation is already a
// valid empty buffer: first and next are 0 and every copy is null.
ReplyBuffer *bufferOf(int32_t index) {
  if (index < 0 || index >= kListSlots) return nullptr;
  if (gBuffers[index] == nullptr)
    gBuffers[index] = static_cast<ReplyBuffer *>(std::calloc(1, sizeof(ReplyBuffer)));
  return gBuffers[index];
}

// Clearing the pointer lets the same slot be freed again without harm, which ClearReplyBuffers
// relies on when it goes over all slots, and makes StoreSFMessage refuse the slot.
void freeSlot(ReplyBufferSlot *s) {
  std::free(s->copy);
  s->copy = nullptr;
  s->length = 0;
}

// Moves the slots first..next-1 down to 0.
void compact(ReplyBuffer *b) {
  uint32_t n = b->next - b->first;
  if (b->first > 0) {
    // The ranges may overlap, hence memmove. With first 3 and next 8, slots 3 to 7 move to 0 to 4,
    // and slots 5 to 7 are then zeroed so that no copy is owned by two slots.
    std::memmove(&b->slots[0], &b->slots[b->first], n * sizeof(ReplyBufferSlot));
    std::memset(&b->slots[n], 0, (b->next - n) * sizeof(ReplyBufferSlot));
  }
  b->first = 0;
  b->next = n;
}

// A full buffer gives up its oldest copy to take a new one.
void dropOldest(int32_t index, ReplyBuffer *b) {
  freeSlot(&b->slots[b->first]);
  b->first++;
  compact(b);
  logDropped(index, 1, "the reply buffer was full");
}

}  // namespace

// Copies not yet flushed are discarded, not stored.
void ClearReplyBuffers() {
  for (int32_t i = 0; i < kListSlots; i++) {
    ReplyBuffer *b = gBuffers[i];
    if (b == nullptr) continue;
    for (uint32_t s = 0; s < kReplyBufferSlots; s++) freeSlot(&b->slots[s]);
    std::free(b);
    gBuffers[i] = nullptr;
  }
}

// Unlike bufferOf, never allocates: an index that was not used yet gives null.
const ReplyBuffer *GetReplyBuffer(int32_t index) {
  if (index < 0 || index >= kListSlots) return nullptr;
  return gBuffers[index];
}

// Keeps its own copy, sized by the message header, so the caller still owns message and may free
// it at once.
void BufferSFMessage(int32_t index, const char *message) {
  if (message == nullptr) return;
  ReplyBuffer *b = bufferOf(index);
  uint32_t size = TAVRO_SERVER_MSGSIZE(message);
  // malloc(0) may return null, which would look like running out of memory, so at least one byte
  // is asked for.
  char *copy = b != nullptr ? static_cast<char *>(std::malloc(size ? size : 1)) : nullptr;
  if (copy == nullptr) {
    LogStoreText("Could not allocate enough memory to buffer the current message\n");
    return;
  }
  std::memcpy(copy, message, size);
  // Done only after the copy was allocated, so a failed allocation costs the new message but no
  // older one. Dropping also compacts, which brings next back inside the array before the write
  // below.
  if (b->next >= kReplyBufferSlots) dropOldest(index, b);
  b->slots[b->next] = ReplyBufferSlot{copy, size};

  // Older copies are kept only while the newer ones stay within the window.
  uint32_t pos = b->next, sum = 0;
  while (pos > b->first && sum <= kReplyBufferWindow) {
    sum += b->slots[pos].length;
    pos--;
  }
  if (pos > b->first) logDropped(index, pos - b->first, "newer messages filled the window");
  // pos never exceeds next, so the copy just added is not freed here.
  for (uint32_t s = b->first; s < pos; s++) freeSlot(&b->slots[s]);
  b->first = pos;

  if (b->next == kReplyBufferSlots - 1) compact(b);
  b->next++;
}

// A copy that failed must not be hidden by a later one that went in: the
// caller decides by the failure.
void FlushSFMessages(int32_t index, Batch &batch, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  ReplyBuffer *b = bufferOf(index);
  if (b == nullptr) return;
  for (uint32_t s = b->first; s < b->next; s++) {
    StatusBlock one;
    StoreSFMessage(index, s, batch, &one);
    if (tavro_failed(&one) && !tavro_failed(status)) *status = one;
    freeSlot(&b->slots[s]);
  }
  b->first = 0;
  b->next = 0;
}

namespace {

// The stored record of message (size bytes) queued for index through the
// batch, from where the message lies, and the figures of a stored record.
void storeMessage(int32_t index, const char *message, uint32_t size, Batch &batch,
                  StatusBlock *status) {
  StoreListEntry *entry = &gStoreList.entries[index];
  uint64_t length = storedRecordLength(size);
  if (length > kMaxStoredMessageSize) {
    if (TAVRO_DIAG_LOGSTATE() == 0) {
      char text[1024 + 128];
      std::snprintf(text, sizeof text,
                    "HV.77 Store task found message too large for store file"
                    "\n  Store list entry = %d\n  Store File       = %.900s"
                    "\n  Message size     = %d\n  Maximum size     = %d",
                    static_cast<int>(index), entry->FileName, static_cast<int>(length),
                    static_cast<int>(kMaxStoredMessageSize));
      StatusBlock blk;
      TAVRO_DIAG_LOG("LOGIC", 7076, text, &blk);
    }
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrRecordTooLarge, status);
    return;
  }
  TavroTime now;
  TAVRO_SERVER_GETTIME(&now);
  batch.EnqueueStored(index, now.seconds, message, size, status);
  if (tavro_failed(status)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrRecordNotQueued, status);
    return;
  }
  CountDestination(index, DestinationEvent::kStored);

  // The record is queued whether or not the index has a thread to note
  // it: the answer of the note is no failure of storing.
  NoteQueuedRecord(index, TAVRO_SERVER_TRANSNUM(message));

  char queueName[2048];
  queueName[0] = '\0';
  GetFileBaseName(entry->FileName, queueName, sizeof queueName);
  CalculateEnqueueMessages(queueName, 1);
  entry->isComOk = 0;
}

}  // namespace

void StoreSFMessage(int32_t index, uint32_t slot, Batch &batch, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  ReplyBuffer *b = bufferOf(index);
  if (b == nullptr || slot >= kReplyBufferSlots || b->slots[slot].copy == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, status);
    return;
  }
  storeMessage(index, b->slots[slot].copy, b->slots[slot].length, batch, status);
}

void StoreSFMessageNow(int32_t index, const char *message, Batch &batch, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (message == nullptr) return;
  const ReplyBuffer *b = GetReplyBuffer(index);
  if (index < 0 || index >= kListSlots || (b != nullptr && b->next > b->first)) {
    BufferSFMessage(index, message);
    FlushSFMessages(index, batch, status);
    return;
  }
  storeMessage(index, message, TAVRO_SERVER_MSGSIZE(message), batch, status);
}
