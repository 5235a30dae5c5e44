// The steps both ways of forwarding take: the entry's copy, the reports,
// the per-record decision and its log lines, reading and removing the
// head, the pause record, and what a failed or successful send does.
#include "forward/forwarder.h"


#include "base/process.h"
#include "base/store_log.h"
#include "forward/client_version_cache.h"
#include "forward/destination_counters.h"
#include "forward/forward_codes.h"
#include "forward/forward_entry.h"
#include "forward/forward_window.h"
#include "queues/sf_queue_objects.h"
#include "queues/stored_record.h"

namespace {

const char *node(const Forwarder &f) { return f.nodeText; }
const char *service(const Forwarder &f) { return f.serviceText; }

// After the queue was emptied the head is a record stored since, never
// sent: it stays.
void removeReadRecord(Forwarder &f, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  SFQueuesHold hold;
  if (HeldRecordQueued(f)) RemoveSFMessage(f.index, status);
}

[[gnu::noinline]] void logEpisodeStart(Forwarder &f, uint32_t transNum) {
  if (TAVRO_DIAG_LOGSTATE() != 0) return;
  LogStoreText(
      "ForwardThread(%u) Client [%s,%s] TAVRO_SERVER_SEND failed, message "
      "transaction # to retry [%lu]\n",
      f.tid, node(f), service(f), static_cast<unsigned long>(transNum));
}

[[gnu::noinline]] void logEpisodeStep(Forwarder &f, EpisodeStep step, uint32_t transNum,
                                      uint32_t reference) {
  if (step == EpisodeStep::kNone || TAVRO_DIAG_LOGSTATE() != 0) return;
  if (step == EpisodeStep::kFirstSuccess) {
    LogStoreText(
        "[Forward Thread(%u)] Client [%s,%s] TAVRO_SERVER_SEND 1rst time success, "
        "message transaction #s: just forwarded [%lu], last queued [%lu]\n",
        f.tid, node(f), service(f), static_cast<unsigned long>(transNum),
        static_cast<unsigned long>(reference));
    return;
  }
  LogStoreText(
      "[Forward Thread(%u)] Client [%s,%s] SnF episode ends, message "
      "transaction #s: last forwarded [%lu] >= reference [%lu]\n",
      f.tid, node(f), service(f), static_cast<unsigned long>(transNum),
      static_cast<unsigned long>(reference));
}

}  // namespace

void TakeEntry(Forwarder &f) {
  f.dest = CopyStoreListEntry(f.fe);
  PrintableName(f.dest.msgDest.node, f.nodeText);
  PrintableName(f.dest.msgDest.service, f.serviceText);
}

void FollowRefresh(Forwarder &f) {
  uint32_t count = f.fe->refreshCount.load();
  if (count == f.refreshSeen) return;
  // Counted before the copy: a refresh during it shows as another change.
  f.refreshSeen = count;
  TakeEntry(f);
}

void Report(Forwarder &f, ReportVariant variant) {
  ReportQueue(variant, f.index, f.dest.FileName, f.tid, &f.report, f.sendFailures,
              f.discarding);
}

void ReportIfDue(Forwarder &f, ReportVariant variant) {
  if (ReportDue(&f.report, tavro_now())) Report(f, variant);
}

RecordDecision Decide(Forwarder &f, uint32_t length) {
  RecordContext context{tavro_now(), gProcess.maxTimeInQueue * 3600, f.discarding == 1,
                        f.fe->episode.State(), f.episodeEndSent};
  RecordDecision d = DecideRecord(f.fe->messageBuffer, length, context);
  f.discarding = d.discarding ? 1 : 0;
  return d;
}

// The client's version is asked only for a record of the catch-up, the
// one case its answer decides: past the version cache's 200 nodes every
// ask is a round trip to the messaging server, once a second for each
// destination retrying.
const ServiceAddress *ChooseSource(Forwarder &f, const RecordDecision &d) {
  bool forwardSource = d.catchUp && ClientSupportsForwardSource(&f.dest.msgDest) == 1;
  return forwardSource ? &gProcess.forwardAddress : &gProcess.storeAddress;
}

[[gnu::noinline]] void NoteMalformed(Forwarder &f, uint32_t length) {
  KernelDebugLog("[Forward Thread(%u)] Client [%s,%s] entry=%d Discard malformed "
                 "message - recordLength=%u\n",
                 f.tid, node(f), service(f), f.index, length);
  f.fe->needToRetry = 0;
}

[[gnu::noinline]] void NoteOld(Forwarder &f, uint32_t storeTime) {
  KernelDebugLog("[Forward Thread(%u)] Client [%s,%s] entry=%d Discard old message - "
                 "messageTime=%d, maxTimeInQueue=%d\n",
                 f.tid, node(f), service(f), f.index, static_cast<int32_t>(storeTime),
                 gProcess.maxTimeInQueue);
  f.fe->needToRetry = 0;
  CountDestination(f.index, DestinationEvent::kDroppedByAge);
}

bool HeldRecordQueued(const Forwarder &f) {
  return SFQueueDeleteCount(f.index) == f.deletesSeen;
}

void RemoveHead(Forwarder &f) {
  removeReadRecord(f, &f.status);
  if (tavro_failed(&f.status))
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardRemoveFailed, &f.status);
  f.report.lastRemovalTime = tavro_now();
}

bool ReadRecord(Forwarder &f) {
  ForwardEntry *fe = f.fe;
  if (fe->needToRetry.load() == 1) {
    if (fe->messageLength.load() != 0 && HeldRecordQueued(f)) return true;
    // A refresh dropped the held record, or the queue was emptied and the
    // record with it: read the queue again.
    fe->messageLength = 0;
    fe->needToRetry = 0;
  }
  FollowRefresh(f);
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

// The pause is kept in the store list by the main thread, which alone
// writes the list and its file; a failed removal leaves the record at the
// head, to pause the thread again after a resume, and is logged.
[[gnu::noinline]] void HandlePause(Forwarder &f) {
  NotePauseReached(f.fe);
  StatusBlock removed;
  removeReadRecord(f, &removed);
  if (tavro_failed(&removed)) {
    LogStoreText("ForwardThread(%u) Client [%s,%s] entry=%d pause record could not be "
                 "removed\n",
                 f.tid, node(f), service(f), f.index);
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrForwardRemoveFailed, &removed);
    TAVRO_SERVER_LOGBLK(gProcess.storeService, &removed, &f.spare);
  }
  LogStoreText(
      "Tavro Collaborative - TAVRO_TT_COLLAB_PAUSE_SOURCE processed for %.1023s\n",
      f.dest.FileName);
}

[[gnu::noinline]] void SendFailed(Forwarder &f, uint32_t transNum) {
  ForwardEntry *fe = f.fe;
  // The destination may come back with another library: the next backlog
  // asks it again on a new stream.
  CloseStream(f);
  if (fe->needToRetry.load() == 0) {
    LogStoreText(
        "ForwardThread(%u) Client [%s,%s] entry=%d TAVRO_SERVER_SEND failed\n",
        f.tid, node(f), service(f), f.index);
    TAVRO_SERVER_LOGBLK(gProcess.storeService, &f.status, &f.spare);
    fe->needToRetry = 1;
  }
  if (fe->episode.FailedSend(transNum)) logEpisodeStart(f, transNum);
  f.sendFailures++;
  CountDestination(f.index, DestinationEvent::kSendFailed);
  // A presence of the destination ends the pause early
  // (forward/presence_wake.h); without one it runs out.
  fe->retryEvent.Wait(ForwardRetryDelayMs());
}

void SendSucceeded(Forwarder &f, uint32_t transNum) {
  f.report.lastSendTime = tavro_now();
  f.fe->needToRetry = 0;
  uint32_t reference = 0;
  EpisodeStep step = f.fe->episode.Sent(transNum, &reference);
  logEpisodeStep(f, step, transNum, reference);
  f.sendFailures = 0;
}
