// The window: a backlog goes through a stream. Records are read ahead with
// the queue's cursor and sent without waiting, up to `window` of them
// unacknowledged, and each is removed when its acknowledgement comes,
// oldest first. Every rule of the one-at-a-time path holds per record (the
// same decision, forward/record_decision.h); what the window cannot do in
// flight, a failed send above all, it hands to that path, which holds the
// first unacknowledged record and sends it again every retry delay.
#include "forward/forward_window.h"
#include "forward/forward_thread_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "base/process.h"
#include "base/store_log.h"
#include "forward/destination_counters.h"
#include "forward/forward_codes.h"
#include "forward/forward_entry.h"
#include "queues/sf_queue_objects.h"
#include "queues/stored_record.h"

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

namespace {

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

std::atomic<uint64_t> gSentAhead{0};
std::atomic<int64_t> gStreamsOpen{0};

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
               f.tid, f.nodeText, f.serviceText, f.index);
  TAVRO_SERVER_LOGBLK(gProcess.storeService, &f.windowStatus, &f.spare);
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
bool windowQueued(const Forwarder &f) { return HeldRecordQueued(f); }

// The decision of the one-at-a-time path, then the send, for the record
// the cursor read; what it became goes into *slot.
void sendAhead(Forwarder &f, uint32_t length, InFlight *slot) {
  *slot = InFlight{0, 0, Slot::kDrop};
  RecordDecision d = Decide(f, length);
  if (d.action == RecordAction::kDropMalformed) {
    NoteMalformed(f, length);
    return;
  }
  if (d.action == RecordAction::kDropOld) {
    NoteOld(f, d.storeTime);
    return;
  }
  char *msg = storedMessage(f.fe->messageBuffer);
  slot->transNum = d.transNum;
  TAVRO_SERVER_SET_MSGSRC(msg, ChooseSource(f, d));
  if (d.action == RecordAction::kPause) {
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
  if (d.endsCatchUp) f.episodeEndSent = true;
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
  bool queued;
  {
    SFQueuesHold hold;
    queued = windowQueued(f);
    if (queued) RemoveSFMessages(f.index, count, &f.status);
  }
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
  SendSucceeded(f, transNum);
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
  CloseStream(f);
  if (code == TAVRO_E_GAP) return Run::kAgain;
  if (code == TAVRO_E_RECEIVER_FULL) {
    f.fullPauseMs = std::clamp(f.fullPauseMs * 2, kFullPauseMs, ForwardRetryDelayMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(f.fullPauseMs));
    return Run::kAgain;
  }
  if (f.inFlight == 0 || slotAt(f, 0).kind != Slot::kSent) return Run::kOneAtATime;
  uint32_t transNum = slotAt(f, 0).transNum;
  StatusBlock ignored;
  RewindSFQueue(f.index, &ignored);
  if (!ReadRecord(f)) return Run::kEnd;
  TAVRO_SERVER_INITBLK(&f.status);
  TAVRO_SERVER_LDBLK(TAVRO_FAC_LIB, code > 0 ? code : TAVRO_E_TRANSPORT, &f.status);
  SendFailed(f, transNum);
  return Run::kOneAtATime;
}

Run drainWindow(Forwarder &f) {
  ForwardEntry *fe = f.fe;
  for (;;) {
    // A refresh: what is in flight went to the destination the entry
    // named before; the head is read anew, as one at a time does.
    if (fe->refreshCount.load() != f.refreshSeen) {
      CloseStream(f);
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
      CloseStream(f);
      return Run::kOneAtATime;
    }
    if (failedFrom != 0) return goBack(f, code);
    if (f.inFlight > 0 && slotAt(f, 0).kind == Slot::kPause) {
      HandlePause(f);
      return Run::kEnd;
    }
    if (f.inFlight > 0 && slotAt(f, 0).kind == Slot::kOneAtATime) return Run::kOneAtATime;
    ReportIfDue(f, ReportVariant::kPass);
    if (fe->stopRequested.load() == 1) return Run::kEnd;
  }
}

}  // namespace

void CloseStream(Forwarder &f) {
  if (f.stream == nullptr) return;
  StatusBlock ignored;
  TAVRO_STREAM_CLOSE(f.stream, &ignored);
  f.stream = nullptr;
  gStreamsOpen.fetch_sub(1, std::memory_order_relaxed);
}

// The window is used for a backlog (two records or more, or a stream still
// open from the last one) to a destination that takes streams, and never
// while a record is held for a retry. A destination that does not answer
// the stream's question gets its record one at a time, which fails and is
// retried as always.
[[gnu::noinline]] bool WindowWanted(Forwarder &f) {
  if (f.window <= 1 || f.fe->needToRetry.load() == 1) return false;
  // A refreshed entry may name another destination: its stream is made
  // anew, to the destination the entry names now.
  if (f.fe->refreshCount.load() != f.refreshSeen) {
    CloseStream(f);
    FollowRefresh(f);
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
  CloseStream(f);
  f.reopenAtMs = steadyMs() + kAskAgainMs;
  return false;
}

// A drain through the window. The cursor starts at the head again after
// it, so that the one-at-a-time path reads the head. Kept out of line,
// with windowWanted, so that the pass of an idle thread keeps its small
// stack frame.
[[gnu::noinline]] Run WindowedRun(Forwarder &f) {
  if (!beginWindow(f)) return Run::kOneAtATime;
  Run result = drainWindow(f);
  f.episodeEndSent = false;
  f.inFlight = 0;
  StatusBlock ignored;
  RewindSFQueue(f.index, &ignored);
  return result;
}

void EndWindow(Forwarder &f) {
  CloseStream(f);
  delete[] f.slots;
  f.slots = nullptr;
}


uint64_t ForwardRecordsSentAhead() { return gSentAhead.load(); }

int64_t ForwardStreamsOpen() { return gStreamsOpen.load(); }
