// The ForwardThread: the wait loop and the forwarding pass, one record at a
// time. The rules for each record are forward/record_decision.h's, the SnF
// episode is forward/snf_episode.h's, and a backlog goes through the window
// (forward/forward_window.h).
#include "forward/forward_thread.h"
#include "forward/forward_thread_testing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/process.h"
#include "base/store_log.h"
#include "forward/destination_counters.h"
#include "forward/forward_entry.h"
#include "forward/forward_window.h"
#include "forward/forwarder.h"
#include "platform/os/auto_reset_event.h"
#include "platform/tavro/tavro.h"
#include "queues/sf_queue_objects.h"
#include "queues/stored_record.h"

namespace {

std::atomic<int32_t> gWakeWaitMs{1000};
std::atomic<int32_t> gRetryDelayMs{1000};
std::atomic<int32_t> gIdleWaitMs{kIdleWaitMs};
std::atomic<uint64_t> gWakeUps{0};
std::atomic<BeforeIdleWaitHook> gBeforeIdleWait{nullptr};

uint32_t threadId() { return static_cast<uint32_t>(gettid()); }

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

// Drops, sends or retries the held record. False ends the pass.
bool forwardRecord(Forwarder &f) {
  ForwardEntry *fe = f.fe;
  uint32_t length = fe->messageLength.load();
  if (length == 0) return true;
  RecordDecision d = Decide(f, length);
  if (d.action == RecordAction::kDropMalformed) {
    NoteMalformed(f, length);
    RemoveHead(f);
    return true;
  }
  if (d.action == RecordAction::kDropOld) {
    NoteOld(f, d.storeTime);
    RemoveHead(f);
    return true;
  }
  char *msg = storedMessage(fe->messageBuffer);
  TAVRO_SERVER_INITBLK(&f.status);
  TAVRO_SERVER_SET_MSGSRC(msg, ChooseSource(f, d));
  if (d.action == RecordAction::kPause) {
    HandlePause(f);
    return false;
  }
  TAVRO_SERVER_SET_MSGDEST(msg, &f.dest.msgDest);
  TAVRO_SERVER_SEND(gProcess.sendTimeout, msg, &f.status);
  if (tavro_failed(&f.status)) {
    SendFailed(f, d.transNum);
    return true;
  }
  SendSucceeded(f, d.transNum);
  RemoveHead(f);
  CountDestination(f.index, DestinationEvent::kForwarded);
  return true;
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
    if (!ReadRecord(f)) return;
    if (WindowWanted(f)) {
      f.report.recordsRead--;  // the window reads it again
      Run run = WindowedRun(f);
      if (run == Run::kEnd) return;
      if (run == Run::kAgain) continue;
      // What the window handed back goes one at a time.
      if (!ReadRecord(f)) return;
    }
    if (!forwardRecord(f)) return;
    ReportIfDue(f, ReportVariant::kPass);
    if (f.fe->stopRequested.load() == 1) return;
  }
}

// The thread's start: copies its entry, then makes the first report,
// holding no lock: a report under a lock that the spawner takes would make
// 15000 spawns wait for 15000 queue summaries one after the other.
[[gnu::noinline]] void start(Forwarder &f) {
  f.fe->threadId = f.tid;
  f.refreshSeen = f.fe->refreshCount.load();
  TakeEntry(f);
  Report(f, ReportVariant::kStart);
  LogStoreText(
      "ForwardThread(%u) entry=%d file=*%.1023s*, queueName=*%s*, maxTimeInQueue=%d, "
      "maxQueueFileSize=%d, isForwardingPaused=%d, QueueState=%d\n",
      f.tid, f.index, f.dest.FileName, f.report.queueName, f.dest.maxPeriod,
      f.dest.maxSize, f.fe->isForwardingPaused.load(), static_cast<int>(f.report.queueState));
  f.report.lastReportTime = tavro_now();
  f.pauseLogged = false;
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
  ReportIfDue(f, ReportVariant::kPaused);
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

int32_t ForwardRetryDelayMs() { return gRetryDelayMs.load(); }

void SetForwardRetryDelayMs(int32_t ms) { gRetryDelayMs = ms < 1 ? 1 : ms; }

void SetBeforeIdleWaitHook(BeforeIdleWaitHook hook) { gBeforeIdleWait = hook; }

uint32_t ForwardThread(int32_t index) {
  if (index < 0) return 1;
  ForwardEntry *fe = ForwardEntryOfThread(index);
  if (fe == nullptr) return 1;
  // Made zero with the entry, before the thread started.
  Forwarder &f = fe->state;
  f.fe = fe;
  f.index = index;
  f.tid = threadId();
  f.window = gProcess.forwardWindow < 1 ? 1 : gProcess.forwardWindow;
  TAVRO_SERVER_INITBLK(&f.status);
  TAVRO_SERVER_INITBLK(&f.spare);
  start(f);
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
    if (idleNow && woke == WaitResult::kTimedOut) CloseStream(f);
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
      EndWindow(f);
      releaseBuffer(fe);
      return 0;
    }
    ReportIfDue(f, ReportVariant::kAfterPass);
  }
}
