// The ForwardThread: the wait loop, the forwarding pass, the age limit, the
// source address of re-sent messages, the pause record and the SnF episode;
// and the window: a backlog drained through a stream, up to forward_window
// records in flight, each removed when its acknowledgement comes.
#include "forward/forward_thread.h"
#include "forward/forward_thread_testing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/printable_name.h"
#include "base/process.h"
#include "base/store_log.h"
#include "forward/destination_counters.h"
#include "forward/forward_codes.h"
#include "forward/forward_registry.h"
#include "forward/queue_report.h"
#include "platform/tavro/tavro.h"
#include "lists/list_files.h"
#include "platform/os/auto_reset_event.h"
#include "queues/sf_queue_objects.h"
#include "queues/stored_record.h"

namespace {

constexpr int32_t kDiscardMargin = 10;  // seconds below the limit that end discarding
// A stream (a server connection of its own) outlives a drain by this much
// idle time, so a destination that gets records now and then keeps it.
constexpr int32_t kStreamLingerMs = 5000;
// The longest wait for acknowledgements between two looks at a stop.
constexpr int32_t kAckWaitMs = 100;
// The first pause before a window refused by a full receiver goes again;
// it doubles up to the retry delay while nothing is acknowledged.
constexpr int32_t kFullPauseMs = 10;
// After a stream could not be opened, records go one at a time this long
// before another is tried.
constexpr int64_t kReopenAfterMs = 5000;
// A destination that does not take streams is asked again after this.
constexpr int64_t kAskAgainMs = 60000;

// What a window slot holds: a record sent on the stream (removed when its
// sequence is acknowledged), one dropped unsent (removed when it reaches
// the front), or one that waits for everything before it: a pause record,
// or one to go one at a time.
enum class Slot : uint8_t { kSent, kDrop, kPause, kOneAtATime };
struct InFlight {
  uint64_t seq;
  uint32_t transNum;
  Slot kind;
};

std::atomic<int32_t> gWakeWaitMs{1000};
std::atomic<int32_t> gRetryDelayMs{1000};
std::atomic<int32_t> gIdleWaitMs{kIdleWaitMs};
std::atomic<uint64_t> gWakeUps{0};
std::atomic<uint64_t> gSentAhead{0};
std::atomic<int64_t> gStreamsOpen{0};
std::atomic<BeforeIdleWaitHook> gBeforeIdleWait{nullptr};

// The thread's own state; nothing here is shared. It is kept off the
// stack, log lines are formatted into heap blocks (LogStoreText), and every
// function that writes one is kept out of line, so that a thread's stack
// stays within its first two pages (the thread's own record and TLS take
// most of the first): with 15000 threads, each page more of stack is 60 MiB
// more resident memory.
struct Forwarder {
  int32_t index;
  uint32_t tid;
  ForwardEntry *fe;
  StoreListEntry dest;   // copy of fe->entry, taken under the registry lock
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

// One state per store list index, in one table, since an index has one
// thread at a time. Made by each thread on the heap, the states would come
// from the threads' own malloc arenas, which 15000 threads leave half as
// large again with fragments. Indexes beyond the table get a heap block.
Forwarder gStates[kListSlots];

uint32_t threadId() { return static_cast<uint32_t>(gettid()); }

const char *node(const Forwarder &f) { return f.nodeText; }
const char *service(const Forwarder &f) { return f.serviceText; }

// The entry's copy and its names as log lines show them. The caller holds
// the registry lock.
void takeEntry(Forwarder &f) {
  f.dest = f.fe->entry;
  PrintableName(f.dest.msgDest.node, f.nodeText);
  PrintableName(f.dest.msgDest.service, f.serviceText);
}

void report(Forwarder &f, ReportVariant variant) {
  ReportQueue(variant, f.index, f.dest.FileName, f.tid, &f.report, f.sendFailures,
              f.discarding);
}

void reportIfDue(Forwarder &f, ReportVariant variant) {
  if (ReportDue(&f.report, tavro_now())) report(f, variant);
}

// True when the system gives huge pages to every anonymous mapping.
bool hugePagesAlways() {
  static const bool always = [] {
    FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (f == nullptr) return false;
    char line[128] = {};
    bool found = fgets(line, sizeof line, f) != nullptr && strstr(line, "[always]") != nullptr;
    fclose(f);
    return found;
  }();
  return always;
}

// The record buffer reserves room for the largest record, but memory is
// committed only page by page as records fill it, so it costs no more
// than the largest record this thread has held; an idle thread costs
// nothing. No huge pages: one would commit 2 MiB for a 300-byte record.
// (The advice is given only where huge pages are the default: each call
// interrupts every processor that runs one of the process's threads.)
char *allocateBuffer() {
  void *p = mmap(nullptr, MAX_SF_MESSAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (hugePagesAlways()) madvise(p, MAX_SF_MESSAGE_SIZE, MADV_NOHUGEPAGE);
  return static_cast<char *>(p);
}

void releaseBuffer(ForwardEntry *fe) {
  if (fe->messageBuffer != nullptr) munmap(fe->messageBuffer, MAX_SF_MESSAGE_SIZE);
  fe->messageBuffer = nullptr;
  fe->messageLength = 0;
}

// A refresh by SpawnForwardThread replaced the entry's copy: take it again.
void followRefresh(Forwarder &f) {
  if (f.fe->refreshCount.load() == f.refreshSeen) return;
  LockForwardRegistry();
  takeEntry(f);
  f.refreshSeen = f.fe->refreshCount.load();
  UnlockForwardRegistry();
}

// The forward address only for the catch-up of an SnF episode, for a
// client whose library accepts it. The client is asked for every record.
const ServiceAddress *chooseSource(Forwarder &f, uint32_t transNum) {
  int32_t clientOk = ClientSupportsForwardSource(&f.dest.msgDest);
  ForwardEntry *fe = f.fe;
  uint32_t reference = fe->referenceTransNum.load();
  // Once the record that ends the episode is in flight, those behind it
  // are sent as they would be one at a time, after the episode ended.
  bool catchUp = fe->snfEpisodeActive.load() == 1 && fe->retryTransNum.load() == 0 &&
                 reference != 0 && transNum < reference && !f.episodeEndSent;
  return catchUp && clientOk == 1 ? &gProcess.forwardAddress : &gProcess.storeAddress;
}

// The queue still holds the record read, unless it was emptied since.
bool heldRecordQueued(const Forwarder &f) { return SFQueueDeleteCount(f.index) == f.deletesSeen; }

// Removes the record read from the queue's head. After the queue was
// emptied the head is a record stored since, never sent: it stays.
void removeReadRecord(Forwarder &f, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  LockSFQueues();
  if (heldRecordQueued(f)) RemoveSFMessage(f.index, status);
  UnlockSFQueues();
}

void removeHead(Forwarder &f) {
  removeReadRecord(f, &f.status);
  if (tavro_failed(&f.status))
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardRemoveFailed, &f.status);
  f.report.lastRemovalTime = tavro_now();
}

// A record that cannot hold its message (too short for a header, or a
// header whose size runs past the record) would make the send read beyond
// it: it is dropped.
bool wellFormed(const char *message, uint32_t messageSize) {
  if (messageSize < TAVRO_HDR_SIZE) return false;
  uint32_t size = TAVRO_SERVER_MSGSIZE(message);
  return size >= TAVRO_HDR_SIZE && size <= messageSize;
}

[[gnu::noinline]] void noteMalformed(Forwarder &f, uint32_t length) {
  KernelDebugLog("[Forward Thread(%u)] Client [%s,%s] entry=%d Discard malformed "
                 "message - recordLength=%u\n",
                 f.tid, node(f), service(f), f.index, length);
  f.fe->needToRetry = 0;
}

void dropMalformed(Forwarder &f, uint32_t length) {
  noteMalformed(f, length);
  removeHead(f);
}

// A record older than the limit is dropped unsent.
[[gnu::noinline]] void noteOld(Forwarder &f, uint32_t stored) {
  KernelDebugLog("[Forward Thread(%u)] Client [%s,%s] entry=%d Discard old message - "
                 "messageTime=%d, maxTimeInQueue=%d\n",
                 f.tid, node(f), service(f), f.index, static_cast<int32_t>(stored),
                 gProcess.maxTimeInQueue);
  f.fe->needToRetry = 0;
  f.discarding = 1;
  CountDestination(f.index, DestinationEvent::kDroppedByAge);
}

void discardOld(Forwarder &f, uint32_t stored) {
  noteOld(f, stored);
  removeHead(f);
}

// The age check of a record about to be sent: false when it is too old.
// Discarding ends at a record well within the limit.
bool youngEnough(Forwarder &f, uint32_t stored) {
  int32_t age = static_cast<int32_t>(tavro_now() - stored);
  int32_t limit = gProcess.maxTimeInQueue * 3600;
  if (f.discarding == 1 && age < limit - kDiscardMargin) f.discarding = 0;
  return age <= limit;
}

void closeStream(Forwarder &f) {
  if (f.stream == nullptr) return;
  StatusBlock ignored;
  TAVRO_STREAM_CLOSE(f.stream, &ignored);
  f.stream = nullptr;
  gStreamsOpen.fetch_sub(1, std::memory_order_relaxed);
}

// The pause record is obeyed, kept in the store list file, never sent.
// The thread's flag and the entry's `isPaused` change together under the
// registry lock, so a resume that runs meanwhile clears both or neither.
[[gnu::noinline]] void handlePause(Forwarder &f) {
  LockForwardRegistry();
  f.fe->isForwardingPaused = 1;
  char listFile[1032];
  StatusBlock saved;
  TAVRO_SERVER_INITBLK(&saved);
  if (f.index < kListSlots) gStoreList.entries[f.index].isPaused = 1;
  if (ForwardStoreListFile(listFile, sizeof listFile))
    saveStoreList(&gStoreList, listFile, &saved);
  else
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrArgument, &saved);
  if (tavro_failed(&saved)) TAVRO_SERVER_LOGBLK(gProcess.storeService, &saved, &f.spare);
  UnlockForwardRegistry();
  StatusBlock ignored;
  removeReadRecord(f, &ignored);
  LogStoreText(
      "Tavro Collaborative - TAVRO_TT_COLLAB_PAUSE_SOURCE processed for %.1023s\n",
      f.dest.FileName);
}

// A failed send starts the SnF episode: the record is the one to retry,
// and the reference (the last record queued during the outage) is not
// known yet.
[[gnu::noinline]] void startEpisode(Forwarder &f, uint32_t transNum) {
  ForwardEntry *fe = f.fe;
  fe->snfEpisodeActive = 1;
  fe->retryTransNum = transNum;
  fe->referenceTransNum = 0;
  if (TAVRO_DIAG_LOGSTATE() != 0) return;
  LogStoreText(
      "ForwardThread(%u) Client [%s,%s] TAVRO_SERVER_SEND failed, message "
      "transaction # to retry [%lu]\n",
      f.tid, node(f), service(f), static_cast<unsigned long>(transNum));
}

// After a successful send during an SnF episode: the first success ends
// the retry, and the episode ends once a record at or past the reference
// has been forwarded.
[[gnu::noinline]] void episodeAfterSend(Forwarder &f, uint32_t transNum) {
  ForwardEntry *fe = f.fe;
  if (fe->snfEpisodeActive.load() != 1) return;
  uint32_t reference = fe->referenceTransNum.load();
  if (fe->retryTransNum.load() != 0) {
    fe->retryTransNum = 0;
    if (TAVRO_DIAG_LOGSTATE() != 0) return;
    LogStoreText(
        "[Forward Thread(%u)] Client [%s,%s] TAVRO_SERVER_SEND 1rst time success, "
        "message transaction #s: just forwarded [%lu], last queued [%lu]\n",
        f.tid, node(f), service(f), static_cast<unsigned long>(transNum),
        static_cast<unsigned long>(reference));
    return;
  }
  if (transNum < reference) return;
  fe->snfEpisodeActive = 0;
  if (TAVRO_DIAG_LOGSTATE() == 0) {
    LogStoreText(
        "[Forward Thread(%u)] Client [%s,%s] SnF episode ends, message "
        "transaction #s: last forwarded [%lu] >= reference [%lu]\n",
        f.tid, node(f), service(f), static_cast<unsigned long>(transNum),
        static_cast<unsigned long>(reference));
  }
  fe->referenceTransNum = 0;
}

[[gnu::noinline]] void sendFailed(Forwarder &f, uint32_t transNum) {
  ForwardEntry *fe = f.fe;
  // The destination may come back with another library: the next backlog
  // asks it again on a new stream.
  closeStream(f);
  if (fe->needToRetry.load() == 0) {
    LogStoreText(
        "ForwardThread(%u) Client [%s,%s] entry=%d TAVRO_SERVER_SEND failed\n",
        f.tid, node(f), service(f), f.index);
    TAVRO_SERVER_LOGBLK(gProcess.storeService, &f.status, &f.spare);
    fe->needToRetry = 1;
  }
  if (fe->snfEpisodeActive.load() == 0) startEpisode(f, transNum);
  f.sendFailures++;
  CountDestination(f.index, DestinationEvent::kSendFailed);
  std::this_thread::sleep_for(std::chrono::milliseconds(gRetryDelayMs.load()));
}

// Reads the head record unless one is held for a retry. False ends the
// pass (empty queue, failed read).
bool readRecord(Forwarder &f) {
  ForwardEntry *fe = f.fe;
  if (fe->needToRetry.load() == 1) {
    if (fe->messageLength.load() != 0 && heldRecordQueued(f)) return true;
    // A refresh dropped the held record, or the queue was emptied and the
    // record with it: read the queue again.
    fe->messageLength = 0;
    fe->needToRetry = 0;
  }
  followRefresh(f);
  // Taken before the read: a delete after it shows as a change.
  f.deletesSeen = SFQueueDeleteCount(f.index);
  int32_t length = 0;
  PeekSFMessage(f.index, &length, fe->messageBuffer, &f.status);
  if (tavro_failed(&f.status)) {
    fe->messageLength = 0;
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardPeekFailed, &f.status);
    return false;
  }
  fe->messageLength = length > 0 ? static_cast<uint32_t>(length) : 0;
  f.queueEmpty = length <= 0;
  if (length <= 0) return false;
  f.report.recordsRead++;
  return true;
}

// Drops, sends or retries the held record. False ends the pass.
bool forwardRecord(Forwarder &f) {
  ForwardEntry *fe = f.fe;
  uint32_t length = fe->messageLength.load();
  if (length == 0) return true;
  char *record = fe->messageBuffer;
  uint32_t stored = 0, messageSize = 0;
  if (!decodeStoredRecord(record, length, &stored, &messageSize) ||
      !wellFormed(storedMessage(record), messageSize)) {
    dropMalformed(f, length);
    return true;
  }
  if (!youngEnough(f, stored)) {
    discardOld(f, stored);
    return true;
  }
  char *msg = storedMessage(record);
  uint32_t transNum = TAVRO_SERVER_TRANSNUM(msg);
  TAVRO_SERVER_INITBLK(&f.status);
  TAVRO_SERVER_SET_MSGSRC(msg, chooseSource(f, transNum));
  if (TAVRO_SERVER_TRANSTYPE(msg) == TAVRO_TT_COLLAB_PAUSE_SOURCE) {
    handlePause(f);
    return false;
  }
  TAVRO_SERVER_SET_MSGDEST(msg, &f.dest.msgDest);
  TAVRO_SERVER_SEND(gProcess.sendTimeout, msg, &f.status);
  if (tavro_failed(&f.status)) {
    sendFailed(f, transNum);
    return true;
  }
  f.report.lastSendTime = tavro_now();
  fe->needToRetry = 0;
  episodeAfterSend(f, transNum);
  f.sendFailures = 0;
  removeHead(f);
  CountDestination(f.index, DestinationEvent::kForwarded);
  return true;
}

// ---- The window ----
//
// A backlog goes through a stream: records are read ahead with the queue's
// cursor and sent without waiting, up to `window` of them unacknowledged,
// and each is removed when its acknowledgement comes, oldest first. Every
// rule of the one-at-a-time path holds per record (docs/forwarding.md, "The
// window"); what the window cannot do in flight, a failed send above all,
// it hands to that path, which holds the first unacknowledged record and
// sends it again every retry delay.

enum class Run { kEnd, kAgain, kOneAtATime };

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

InFlight &slotAt(Forwarder &f, int32_t i) { return f.slots[(f.front + i) % f.window]; }

void pushSlot(Forwarder &f, InFlight slot) {
  f.slots[(f.front + f.inFlight) % f.window] = slot;
  f.inFlight++;
}

void popSlot(Forwarder &f) {
  f.front = (f.front + 1) % f.window;
  f.inFlight--;
}

[[gnu::noinline]] bool openStream(Forwarder &f) {
  if (steadyMs() < f.reopenAtMs) return false;
  TAVRO_STREAM_OPEN(&f.dest.msgDest, f.window, gProcess.sendTimeout, &f.stream,
                    &f.windowStatus);
  if (!tavro_failed(&f.windowStatus)) {
    gStreamsOpen.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  f.stream = nullptr;
  f.reopenAtMs = steadyMs() + kReopenAfterMs;
  LogStoreText("ForwardThread(%u) Client [%s,%s] entry=%d stream could not be opened, "
               "records go one at a time\n",
               f.tid, node(f), service(f), f.index);
  TAVRO_SERVER_LOGBLK(gProcess.storeService, &f.windowStatus, &f.spare);
  return false;
}

// The window is used for a backlog (two records or more, or a stream still
// open from the last one) to a destination that takes streams, and never
// while a record is held for a retry. A destination that does not answer
// the stream's question gets its record one at a time, which fails and is
// retried as always.
[[gnu::noinline]] bool windowWanted(Forwarder &f) {
  if (f.window <= 1 || f.fe->needToRetry.load() == 1) return false;
  // A refreshed entry may name another destination: its stream is made
  // anew, to the destination the entry names now.
  if (f.fe->refreshCount.load() != f.refreshSeen) {
    closeStream(f);
    followRefresh(f);
  }
  if (f.stream == nullptr) {
    int32_t count = 0;
    CountSFMessages(f.index, &count, &f.windowStatus);
    if (tavro_failed(&f.windowStatus) || count < 2 || !openStream(f)) return false;
  }
  int32_t takes = 0;
  TAVRO_STREAM_PROBE(f.stream, &takes, &f.windowStatus);
  if (tavro_failed(&f.windowStatus)) return false;
  if (takes == 1) return true;
  // A destination without streams: no connection is held for it, and it
  // is asked again after a while (it may be updated meanwhile).
  closeStream(f);
  f.reopenAtMs = steadyMs() + kAskAgainMs;
  return false;
}

// Taken before the rewind: a delete after it shows as a change.
bool beginWindow(Forwarder &f) {
  if (f.slots == nullptr) f.slots = new (std::nothrow) InFlight[static_cast<size_t>(f.window)];
  if (f.slots == nullptr) return false;
  f.front = f.inFlight = 0;
  f.episodeEndSent = false;
  f.deletesSeen = SFQueueDeleteCount(f.index);
  RewindSFQueue(f.index, &f.windowStatus);
  return !tavro_failed(&f.windowStatus);
}

// The emptying of the queue (store file removal) takes what the window
// holds with it: nothing of it may be removed again.
bool windowQueued(const Forwarder &f) { return heldRecordQueued(f); }

// The checks of the one-at-a-time path, then the send, for the record the
// cursor read; what it became goes into *slot.
void sendAhead(Forwarder &f, uint32_t length, InFlight *slot) {
  ForwardEntry *fe = f.fe;
  char *record = fe->messageBuffer;
  *slot = InFlight{0, 0, Slot::kDrop};
  uint32_t stored = 0, messageSize = 0;
  if (!decodeStoredRecord(record, length, &stored, &messageSize) ||
      !wellFormed(storedMessage(record), messageSize)) {
    noteMalformed(f, length);
    return;
  }
  if (!youngEnough(f, stored)) {
    noteOld(f, stored);
    return;
  }
  char *msg = storedMessage(record);
  uint32_t transNum = TAVRO_SERVER_TRANSNUM(msg);
  slot->transNum = transNum;
  TAVRO_SERVER_SET_MSGSRC(msg, chooseSource(f, transNum));
  if (TAVRO_SERVER_TRANSTYPE(msg) == TAVRO_TT_COLLAB_PAUSE_SOURCE) {
    slot->kind = Slot::kPause;
    return;
  }
  TAVRO_SERVER_SET_MSGDEST(msg, &f.dest.msgDest);
  uint64_t seq = 0;
  TAVRO_STREAM_SEND(f.stream, msg, &seq, &f.windowStatus);
  if (tavro_failed(&f.windowStatus)) {
    // A failure waiting for a reset shows at the poll; anything else (a
    // message the stream refuses) is sent one at a time, as always.
    slot->kind = Slot::kOneAtATime;
    return;
  }
  slot->kind = Slot::kSent;
  slot->seq = seq;
  gSentAhead.fetch_add(1, std::memory_order_relaxed);
  if (fe->snfEpisodeActive.load() == 1 && fe->retryTransNum.load() == 0 &&
      transNum >= fe->referenceTransNum.load())
    f.episodeEndSent = true;
}

// Reads ahead and sends until the window is full, the queue has given
// every record, or a record that waits for those before it was read.
// False ends the pass (a failed read); *void when the queue was emptied.
bool fillWindow(Forwarder &f, bool *emptied) {
  while (f.inFlight < f.window) {
    if (f.inFlight > 0) {
      Slot last = slotAt(f, f.inFlight - 1).kind;
      if (last == Slot::kPause || last == Slot::kOneAtATime) return true;
    }
    if (!windowQueued(f)) {
      *emptied = true;
      return true;
    }
    int32_t length = 0;
    ReadAheadSFMessage(f.index, &length, f.fe->messageBuffer, &f.status);
    if (tavro_failed(&f.status)) {
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardPeekFailed, &f.status);
      return false;
    }
    if (length <= 0) return true;
    f.report.recordsRead++;
    InFlight slot;
    sendAhead(f, static_cast<uint32_t>(length), &slot);
    pushSlot(f, slot);
  }
  return true;
}

// The count front records are done with: removed from the queue's head
// in one step. False when the queue was emptied meanwhile or the removal
// failed.
bool removeFront(Forwarder &f, int32_t count) {
  TAVRO_SERVER_INITBLK(&f.status);
  LockSFQueues();
  bool queued = windowQueued(f);
  if (queued) RemoveSFMessages(f.index, count, &f.status);
  UnlockSFQueues();
  if (!queued) return false;
  if (tavro_failed(&f.status)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardRemoveFailed, &f.status);
    return false;
  }
  f.report.lastRemovalTime = tavro_now();
  return true;
}

// What a successful send does one at a time, at its acknowledgement.
void acknowledged(Forwarder &f, uint32_t transNum) {
  f.report.lastSendTime = tavro_now();
  f.fe->needToRetry = 0;
  episodeAfterSend(f, transNum);
  f.sendFailures = 0;
  f.fullPauseMs = 0;
  CountDestination(f.index, DestinationEvent::kForwarded);
}

// Removes, oldest first, every record acknowledged (up to `acked`) and
// every dropped one that has reached the front. False: the window no
// longer matches the queue.
bool settle(Forwarder &f, uint64_t acked) {
  int32_t done = 0;
  for (; done < f.inFlight; done++) {
    const InFlight &slot = slotAt(f, done);
    if (slot.kind == Slot::kSent) {
      if (slot.seq > acked) break;
      acknowledged(f, slot.transNum);
    } else if (slot.kind != Slot::kDrop) {
      break;
    }
  }
  if (done == 0) return true;
  if (!removeFront(f, done)) return false;
  for (int32_t i = 0; i < done; i++) popSlot(f);
  return true;
}

// A failure reported by the stream. The stream is closed whatever it was:
// what goes again goes on a new one, so that no sequence of this stream is
// ever sent with another record (a record may be dropped for its age on
// the way back). A gap goes again at once, a full receiver after a short
// pause; any other failure is a failed send of the first record not
// acknowledged, held and retried one at a time.
[[gnu::noinline]] Run goBack(Forwarder &f, int32_t code) {
  closeStream(f);
  if (code == TAVRO_E_GAP) return Run::kAgain;
  if (code == TAVRO_E_RECEIVER_FULL) {
    f.fullPauseMs = std::clamp(f.fullPauseMs * 2, kFullPauseMs, gRetryDelayMs.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(f.fullPauseMs));
    return Run::kAgain;
  }
  if (f.inFlight == 0 || slotAt(f, 0).kind != Slot::kSent) return Run::kOneAtATime;
  uint32_t transNum = slotAt(f, 0).transNum;
  StatusBlock ignored;
  RewindSFQueue(f.index, &ignored);
  if (!readRecord(f)) return Run::kEnd;
  TAVRO_SERVER_INITBLK(&f.status);
  TAVRO_SERVER_LDBLK(TAVRO_FAC_LIB, code > 0 ? code : TAVRO_E_TRANSPORT, &f.status);
  sendFailed(f, transNum);
  return Run::kOneAtATime;
}

Run drainWindow(Forwarder &f) {
  ForwardEntry *fe = f.fe;
  for (;;) {
    // A refresh: what is in flight went to the destination the entry
    // named before; the head is read anew, as one at a time does.
    if (fe->refreshCount.load() != f.refreshSeen) {
      closeStream(f);
      return Run::kOneAtATime;
    }
    bool emptied = false;
    if (!fillWindow(f, &emptied)) return Run::kEnd;
    if (emptied) return Run::kOneAtATime;
    if (f.inFlight == 0) {
      f.queueEmpty = true;
      fe->messageLength = 0;
      return Run::kEnd;
    }
    // The window is full, or the queue gave all it has, or a record waits
    // for those before it: the next thing to do comes with an
    // acknowledgement (the poll returns at once when nothing is in flight).
    uint64_t acked = 0, failedFrom = 0;
    int32_t code = 0;
    TAVRO_STREAM_POLL(f.stream, kAckWaitMs, &acked, &failedFrom, &code, &f.windowStatus);
    if (tavro_failed(&f.windowStatus)) return goBack(f, f.windowStatus.code[0]);
    if (!settle(f, acked)) {
      closeStream(f);
      return Run::kOneAtATime;
    }
    if (failedFrom != 0) return goBack(f, code);
    if (f.inFlight > 0 && slotAt(f, 0).kind == Slot::kPause) {
      handlePause(f);
      return Run::kEnd;
    }
    if (f.inFlight > 0 && slotAt(f, 0).kind == Slot::kOneAtATime) return Run::kOneAtATime;
    reportIfDue(f, ReportVariant::kPass);
    if (fe->stopRequested.load() == 1) return Run::kEnd;
  }
}

// A drain through the window. The cursor starts at the head again after
// it, so that the one-at-a-time path reads the head. Kept out of line,
// with windowWanted, so that the pass of an idle thread keeps its small
// stack frame.
[[gnu::noinline]] Run windowedRun(Forwarder &f) {
  if (!beginWindow(f)) return Run::kOneAtATime;
  Run result = drainWindow(f);
  f.episodeEndSent = false;
  f.inFlight = 0;
  StatusBlock ignored;
  RewindSFQueue(f.index, &ignored);
  return result;
}

void endWindow(Forwarder &f) {
  closeStream(f);
  delete[] f.slots;
  f.slots = nullptr;
}

// One forwarding pass: runs until the queue is empty, a read fails, a
// pause record is met or a stop is asked for. A record that keeps failing
// holds the pass, sent again after each retry delay. A backlog to a
// destination that takes streams goes through the window; the records the
// window hands back go one at a time, each then asking for the window
// again.
void forwardingPass(Forwarder &f) {
  if (f.fe->messageBuffer == nullptr) f.fe->messageBuffer = allocateBuffer();
  f.queueEmpty = false;
  for (;;) {
    // The head is read first, so that an idle thread's pass is the one
    // read it always was; a backlog then goes through the window, which
    // reads from the head again.
    if (!readRecord(f)) return;
    if (windowWanted(f)) {
      f.report.recordsRead--;  // the window reads it again
      Run run = windowedRun(f);
      if (run == Run::kEnd) return;
      if (run == Run::kAgain) continue;
      // What the window handed back goes one at a time.
      if (!readRecord(f)) return;
    }
    if (!forwardRecord(f)) return;
    reportIfDue(f, ReportVariant::kPass);
    if (f.fe->stopRequested.load() == 1) return;
  }
}

// The thread's start: finds its entry under the registry lock, then makes
// the first report without it. The spawner holds that lock for every
// spawn: a report under it would make 15000 spawns wait for 15000 queue
// summaries one after the other.
[[gnu::noinline]] bool start(Forwarder &f) {
  LockForwardRegistry();
  f.fe = FindForwardEntry(f.index);
  if (f.fe == nullptr) {
    UnlockForwardRegistry();
    return false;
  }
  f.fe->threadId = f.tid;
  takeEntry(f);
  f.refreshSeen = f.fe->refreshCount.load();
  UnlockForwardRegistry();
  report(f, ReportVariant::kStart);
  LogStoreText(
      "ForwardThread(%u) entry=%d file=*%.1023s*, queueName=*%s*, maxTimeInQueue=%d, "
      "maxQueueFileSize=%d, isForwardingPaused=%d, QueueState=%d\n",
      f.tid, f.index, f.dest.FileName, f.report.queueName, f.dest.maxPeriod,
      f.dest.maxSize, f.fe->isForwardingPaused.load(), static_cast<int>(f.report.queueState));
  f.report.lastReportTime = tavro_now();
  f.pauseLogged = false;
  return true;
}

// While forwarding is paused nothing is read from the queue: the pause is
// logged once, and the queue is still reported.
[[gnu::noinline]] void whilePaused(Forwarder &f) {
  if (!f.pauseLogged) {
    LogStoreText(
        "Tavro Collaborative - Paused forward message processing for %.1023s\n",
        f.dest.FileName);
    f.pauseLogged = true;
  }
  reportIfDue(f, ReportVariant::kPaused);
}

// An idle thread (its queue found empty, no record held, not paused) has
// nothing to look at until it is woken: every append wakes it, and so do a
// pause, a resume, a refresh and a stop. It waits for that wake alone; the
// long time-out is a safety net, never what moves a record. A wake that
// comes between the empty read and this wait is kept by the event, so the
// wait returns at once. Anything else (a record held for a retry, a
// failed read, a pause) keeps the usual wait.
bool idle(const Forwarder &f) {
  const ForwardEntry *fe = f.fe;
  return f.queueEmpty && fe->isForwardingPaused.load() == 0 && fe->needToRetry.load() == 0 &&
         fe->messageLength.load() == 0;
}

void beforeIdleWait(int32_t index) {
  BeforeIdleWaitHook hook = gBeforeIdleWait.load();
  if (hook != nullptr) hook(index);
}

}  // namespace

void SetForwardTiming(ForwardTiming timing) {
  gWakeWaitMs = timing.wakeWaitMs < 1 ? 1 : timing.wakeWaitMs;
  gRetryDelayMs = timing.retryDelayMs < 1 ? 1 : timing.retryDelayMs;
  gIdleWaitMs = timing.idleWaitMs < 1 ? 1 : timing.idleWaitMs;
}

ForwardTiming GetForwardTiming() {
  return {gWakeWaitMs.load(), gRetryDelayMs.load(), gIdleWaitMs.load()};
}

uint64_t ForwardThreadWakeUps() { return gWakeUps.load(); }

uint64_t ForwardRecordsSentAhead() { return gSentAhead.load(); }

int64_t ForwardStreamsOpen() { return gStreamsOpen.load(); }

void SetBeforeIdleWaitHook(BeforeIdleWaitHook hook) { gBeforeIdleWait = hook; }

uint32_t ForwardThread(int32_t index) {
  if (index < 0) return 1;
  std::unique_ptr<Forwarder> beyond;
  if (index >= kListSlots) {
    beyond.reset(new (std::nothrow) Forwarder{});
    if (!beyond) {
      KernelDebugLog("[Forward Thread(%u)] entry=%d could not allocate its state\n",
                     threadId(), index);
      return 1;
    }
  }
  Forwarder &f = beyond ? *beyond : gStates[index];
  f = Forwarder{};
  f.index = index;
  f.tid = threadId();
  f.window = gProcess.forwardWindow < 1 ? 1 : gProcess.forwardWindow;
  TAVRO_SERVER_INITBLK(&f.status);
  TAVRO_SERVER_INITBLK(&f.spare);
  if (!start(f)) return 1;
  ForwardEntry *fe = f.fe;
  // A pause kept in the store list shows in the queue's state at once.
  if (fe->isForwardingPaused.load() == 1) report(f, ReportVariant::kPaused);
  // Threads spawned together would otherwise wake together every second
  // and queue up on the queue lock; a first wait spread by index keeps
  // them apart (never longer than the usual wait).
  int32_t firstWait = 1 + static_cast<int32_t>((static_cast<uint32_t>(index) * 7919u) %
                                               static_cast<uint32_t>(gWakeWaitMs.load()));
  for (bool first = true;; first = false) {
    int32_t waitMs = first ? firstWait : gWakeWaitMs.load();
    bool idleNow = !first && idle(f);
    if (idleNow) {
      beforeIdleWait(index);
      waitMs = gIdleWaitMs.load();
      if (f.stream != nullptr) waitMs = std::min(waitMs, kStreamLingerMs);
    }
    WaitResult woke = fe->hWakeEvent->Wait(waitMs);
    gWakeUps.fetch_add(1, std::memory_order_relaxed);
    // A stream idle for its whole linger is closed: an idle destination
    // holds no server connection.
    if (idleNow && woke == WaitResult::kTimedOut) closeStream(f);
    if (woke != WaitResult::kFailed) {
      if (fe->isForwardingPaused.load() == 1) {
        whilePaused(f);
        // Stop requests are honoured while paused too (tests end threads).
        if (fe->stopRequested.load() != 1) continue;
      } else {
        f.pauseLogged = false;
        fe->needToRetry = 0;
        f.sendFailures = 0;
        f.discarding = 0;
        forwardingPass(f);
      }
    }
    if (fe->stopRequested.load() == 1) {
      endWindow(f);
      releaseBuffer(fe);
      return 0;
    }
    reportIfDue(f, ReportVariant::kAfterPass);
  }
}
