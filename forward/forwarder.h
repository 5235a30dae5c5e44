// A ForwardThread's own state and the steps that both ways of forwarding
// take: one record at a time (forward/forward_thread.cpp) and the window
// (forward/forward_window.cpp). Private to forward/.
#ifndef FORWARD_FORWARDER_H
#define FORWARD_FORWARDER_H

#include <cstdint>

#include "base/printable_name.h"
#include "forward/queue_report.h"
#include "forward/record_decision.h"
#include "lists/list_tables.h"
#include "platform/tavro/tavro.h"

struct ForwardEntry;
struct InFlight;

// The thread's own state; nothing here is shared. It lives in the
// thread's ForwardEntry, which the main thread allocates (so the states
// come from one malloc arena, where 15000 threads allocating their own
// would leave their arenas half as large again with fragments). It is
// kept off the stack, log lines are formatted into heap blocks
// (LogStoreText), and every function that writes one is kept out of line,
// so that a thread's stack stays within its first two pages (the thread's
// own record and TLS take most of the first): with 15000 threads, each
// page more of stack is 60 MiB more resident memory.
struct Forwarder {
  int32_t index;
  uint32_t tid;
  ForwardEntry *fe;
  StoreListEntry dest;   // copy of fe->entry, taken under the entry's lock
  char nodeText[kPrintableNameSize];     // dest's names escaped for log lines,
  char serviceText[kPrintableNameSize];  // made whenever dest is taken
  uint32_t refreshSeen;  // fe->refreshCount when `dest` was taken
  uint32_t deletesSeen;  // SFQueueDeleteCount when the held record was read
  QueueReportState report;
  int32_t sendFailures;
  int32_t discarding;
  bool pauseLogged;
  bool queueEmpty;  // the last read found the queue empty
  StatusBlock status;
  StatusBlock spare;
  // The window (forward_window above 1). The stream is opened for a
  // backlog and closed after kStreamLingerMs idle; the slots are made at
  // the first drain, so an idle thread holds neither.
  int32_t window;
  TavroStream *stream;
  InFlight *slots;      // `window` of them, a ring
  int32_t front;        // the oldest slot
  int32_t inFlight;     // slots in use
  bool episodeEndSent;  // the record that ends the SnF episode is in flight
  int32_t fullPauseMs;
  int64_t reopenAtMs;   // no stream is opened before this (steady clock)
  StatusBlock windowStatus;
};

// The pause after a failed send (ForwardTiming's retryDelayMs).
int32_t ForwardRetryDelayMs();

// The entry's copy and its names as log lines show them.
void TakeEntry(Forwarder &f);
// A refresh replaced the entry's copy: take it again.
void FollowRefresh(Forwarder &f);
void Report(Forwarder &f, ReportVariant variant);
void ReportIfDue(Forwarder &f, ReportVariant variant);

// The decision for the record in the thread's buffer, from its state now;
// the thread's discarding state follows it.
RecordDecision Decide(Forwarder &f, uint32_t length);
// The source of a record to send: the forward address for the catch-up,
// when the client's library takes it. The client is asked for every record.
const ServiceAddress *ChooseSource(Forwarder &f, const RecordDecision &d);
// The log lines of a dropped record (no removal).
void NoteMalformed(Forwarder &f, uint32_t length);
void NoteOld(Forwarder &f, uint32_t storeTime);

// The queue still holds the record read, unless it was emptied since.
bool HeldRecordQueued(const Forwarder &f);
// Removes the record read from the queue's head (13633 into f.status when
// that fails); nothing when the queue was emptied since.
void RemoveHead(Forwarder &f);
// Reads the head record unless one is held for a retry. False ends the
// pass (empty queue, failed read).
bool ReadRecord(Forwarder &f);

// Obeys the pause record read: the thread pauses, the record is removed.
void HandlePause(Forwarder &f);
// A failed send of transNum (status in f.status): the line once per
// record, the episode's start, the retry delay.
void SendFailed(Forwarder &f, uint32_t transNum);
// What a successful send of transNum does to the thread's state.
void SendSucceeded(Forwarder &f, uint32_t transNum);

#endif
