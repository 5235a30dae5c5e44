#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/list_slots.h"
#include "base/store_log.h"
#include "platform/tavro/thread_annotations.h"
#include "queues/queue_codes.h"

namespace {

// A critical section: re-entrant, so that a caller holding LockSFQueues
// may still call the operations. The analysis checks that each guarded
// access holds it, not how deep.
class CAPABILITY("mutex") QueueLock {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY QueueLockHold {
 public:
  explicit QueueLockHold(QueueLock *mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~QueueLockHold() RELEASE() { mu_->Unlock(); }
  QueueLockHold(const QueueLockHold &) = delete;
  QueueLockHold &operator=(const QueueLockHold &) = delete;

 private:
  QueueLock *const mu_;
};

QueueLock g_queueLock;
std::map<int32_t, SFQueueRecord> g_queues GUARDED_BY(g_queueLock);
SFQueueFactory g_factory GUARDED_BY(g_queueLock) = &sfq::SFQueueCreateInstance;

// Per store list index: 1 when a read under the queue lock found the
// index's queue empty and nothing has been appended or created since.
// Both the setting and every clearing happen under the queue lock, so a
// peek that sees 1 without the lock answers "empty" as a locked read
// would have a moment earlier: an idle ForwardThread's peek costs an
// atomic load instead of a turn on the one process-wide lock. Only for
// the built-in queue server, whose queues change through these
// operations alone; a replaced server may change behind them.
std::atomic<uint8_t> g_knownEmpty[kListSlots];

// Per store list index: the deletes that emptied its queue, each counted
// under the queue lock.
std::atomic<uint32_t> g_deletes[kListSlots];

// Bounds check for the two arrays above. A queue may have an index of kListSlots or more; it then
// works without an empty hint and without a delete count.
bool hinted(int32_t index) { return index >= 0 && index < kListSlots; }

void forgetEmpty(int32_t index) {
  if (hinted(index)) g_knownEmpty[index].store(0, std::memory_order_release);
}

void forgetAllEmpty() {
  for (auto &e : g_knownEmpty) e.store(0, std::memory_order_release);
}

void fail(StatusBlock *status, int32_t code) { TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, code, status); }

// A refused append says why under its own code, so the log line of a full
// disk says the disk is full (the system's error number, where one fits),
// and the storing path can tell a queue at its own limit, which is that
// destination's alone, from a disk that fails everyone.
void failAppend(StatusBlock *status, int32_t rc) {
  if (rc == sfq::SFQ_E_DISKFULL) TAVRO_SERVER_LDBLK(TAVRO_FAC_SYSTEM, ENOSPC, status);
  else if (rc == sfq::SFQ_E_IO) TAVRO_SERVER_LDBLK(TAVRO_FAC_SYSTEM, EIO, status);
  else if (rc == sfq::SFQ_E_QUEUEFULL) fail(status, kErrQueueAtSizeLimit);
  else if (rc == sfq::SFQ_E_TOOLARGE) fail(status, kErrQueueRecordTooLong);
  fail(status, kErrQueueAppendFailed);
}

// The queue server's positional summary into the named fields: the one
// place its order is read. Below 0: the server failed.
int32_t askSummary(SFQueueRecord *r, QueueSummary *s) {
  int32_t mode = -1;
  std::optional<int64_t> total;
  int32_t result = r->admin->Summary(&mode, &s->modeText, &s->fillPercent, &s->maxSizeMiB,
                                     &s->segments, &s->directory, &s->syncPolicy, &s->appendRate,
                                     &s->removeRate, &s->fillRatio, &total);
  s->mode = static_cast<QueueMode>(mode);
  if (total) s->totalBytes = *total;
  return result;
}

template <class I>
I *make(const char *clsid, const char *iid) REQUIRES(g_queueLock) {
  void *obj = nullptr;
  if (g_factory(clsid, iid, &obj) < 0 || !obj) return nullptr;
  return static_cast<I *>(obj);
}

SFQueueRecord *find(int32_t index) REQUIRES(g_queueLock) {
  auto it = g_queues.find(index);
  return it == g_queues.end() ? nullptr : &it->second;
}

}  // namespace

SFQueueFactory SetSFQueueFactory(SFQueueFactory factory) {
  QueueLockHold lock(&g_queueLock);
  SFQueueFactory old = g_factory;
  g_factory = factory ? factory : &sfq::SFQueueCreateInstance;
  forgetAllEmpty();
  return old;
}

void ResetSFQueuesForTest() {
  QueueLockHold lock(&g_queueLock);
  g_queues.clear();
  forgetAllEmpty();
}

// Taken here and released in another call: what the caller does between
// them is outside the analysis.
void LockSFQueues() NO_THREAD_SAFETY_ANALYSIS { g_queueLock.Lock(); }
void UnlockSFQueues() NO_THREAD_SAFETY_ANALYSIS { g_queueLock.Unlock(); }

void InitSFQueues(StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  QueueLockHold lock(&g_queueLock);
  if (!g_queues.empty()) fail(status, kErrQueuesAlreadyInitialised);
}

// "/var/q/a.dat" gives "a.dat"; with outSize 4 it is cut to "a.d" and still terminated. A path
// ending in "/" gives an empty text, and a null path or no room leaves out untouched.
void GetFileBaseName(const char *path, char *out, size_t outSize) {
  if (!path || !out || outSize == 0) return;
  const char *slash = std::strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  size_t n = std::strlen(base);
  if (n >= outSize) n = outSize - 1;
  std::memcpy(out, base, n);
  out[n] = '\0';
}

void SaveSFQueueFile(const char *storeFileName, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (!storeFileName) {
    fail(status, kErrArgument);
    return;
  }
  struct stat st;
  if (::stat(storeFileName, &st) != 0 || S_ISDIR(st.st_mode)) return;
  // A plain file stays in the way of the queue until it is set aside:
  // every path below that leaves it there is a failure, logged with why.
  char target[2048];
  int n = std::snprintf(target, sizeof target, "%s.save", storeFileName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) {  // never a cut name
    LogStoreText("Cannot set *%s* aside: the name is too long", storeFileName);
    fail(status, kErrQueueFileNotSaved);
    return;
  }
  // Like a move that will not replace: an existing ".save" file stays, and
  // so does the file. A file system without RENAME_NOREPLACE gets the
  // same through a link, which also refuses an existing name.
  int rc = ::renameat2(AT_FDCWD, storeFileName, AT_FDCWD, target, RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    rc = ::link(storeFileName, target);
    if (rc == 0) ::unlink(storeFileName);
  }
  if (rc != 0) {
    int err = errno;
    LogStoreText("Cannot set *%s* aside as *%s*: %s", storeFileName, target, std::strerror(err));
    TAVRO_SERVER_LDBLK(TAVRO_FAC_SYSTEM, err, status);
    fail(status, kErrQueueFileNotSaved);
  }
}

void CreateSFQueue(const char *storeFileName, int32_t index, int32_t size1, int32_t size2,
                   int32_t maxQueueFileSize, const char *text1, const char *text2,
                   const char *text3, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (!storeFileName || index < 0 || !text1 || !text2 || !text3) {
    fail(status, kErrArgument);
    return;
  }
  try {
    QueueLockHold lock(&g_queueLock);
    forgetEmpty(index);
    if (SFQueueRecord *r = find(index)) {
      if (strcasecmp(storeFileName, r->queueName) == 0) return;
      g_queues.erase(index);
    }
    // The queue cannot be made where a plain file stays.
    SaveSFQueueFile(storeFileName, status);
    if (tavro_failed(status)) return;
    SFQueueRecord rec;
    GetFileBaseName(storeFileName, rec.queueName, sizeof rec.queueName);
    rec.admin.reset(make<sfq::ISFQueueAdmin>(sfq::CLSID_SFQueueAdmin, sfq::IID_ISFQueueAdmin));
    if (rec.admin)
      rec.reader.reset(make<sfq::ISFQueueReader>(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader));
    if (rec.reader)
      rec.writer.reset(make<sfq::ISFQueueWriter>(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter));
    if (!rec.writer) {
      fail(status, kErrQueueObjectNotCreated);
      return;
    }
    if (size1 <= 0) size1 = MAX_SF_MESSAGE_SIZE;
    if (size2 <= 0) size2 = MAX_SF_MESSAGE_SIZE;
    if (maxQueueFileSize > 1048576) maxQueueFileSize = 1048576;
    const std::string name = rec.queueName, file = storeFileName;
    const std::string t1 = text1, t2 = text2, t3 = text3;
    int32_t a = rec.admin->Initialize(name, file, size1, size2, maxQueueFileSize, t1, t2, t3, 0);
    int32_t r = rec.reader->Initialize(name, file, size1, size2, maxQueueFileSize, t1, t2, t3, 0);
    int32_t w = rec.writer->Initialize(name, file, size1, size2, maxQueueFileSize, t1, t2, t3, 0);
    if (a < 0 || r < 0 || w < 0) {
      fail(status, kErrQueueObjectNotInitialised);
      return;
    }
    g_queues.emplace(index, std::move(rec));
  } catch (...) {
    fail(status, kErrQueueObjectNotInitialised);
  }
}

namespace {

// One append of the record that is head then body (bodyLength 0: head
// alone); with a group, without the per-record sync, noting the queue.
void enqueue(SFQueueGroup *group, int32_t index, const char *head, int32_t headLength,
             const char *body, uint32_t bodyLength, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0 || headLength <= 0 || !head || (bodyLength > 0 && !body)) {
    fail(status, kErrArgument);
    return;
  }
  if (uint64_t{static_cast<uint32_t>(headLength)} + bodyLength > MAX_SF_MESSAGE_SIZE) {
    fail(status, kErrQueueRecordTooLong);
    return;
  }
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    forgetEmpty(index);
    if (!r) fail(status, kErrNoQueue);
    else if (int32_t rc = r->writer->AppendParts(head, headLength, body,
                                                 static_cast<int32_t>(bodyLength), group != nullptr);
             rc < 0)
      failAppend(status, rc);
    else if (group && std::find(group->queues.begin(), group->queues.end(), index) ==
                          group->queues.end())
      group->queues.push_back(index);
  } catch (...) {
    fail(status, kErrQueueAppendFailed);
  }
}

}  // namespace

void EnqueueSFMessage(int32_t index, int32_t length, const char *record, StatusBlock *status) {
  enqueue(nullptr, index, record, length, nullptr, 0, status);
}

void EnqueueSFMessageInGroup(SFQueueGroup *group, int32_t index, int32_t length,
                             const char *record, StatusBlock *status) {
  enqueue(group, index, record, length, nullptr, 0, status);
}

void EnqueueStoredRecord(SFQueueGroup *group, int32_t index, uint32_t storeTime,
                         const char *message, uint32_t messageSize, StatusBlock *status) {
  char time[kStoredRecordTimeSize];
  encodeStoredRecordTime(storeTime, time);
  enqueue(group, index, time, sizeof time, message, messageSize, status);
}

// A queue deleted meanwhile has nothing left to sync. The noted queues are
// synced together (sfq::SyncWriters: under every, one syncfs for the many
// queues of one filesystem a batch touched, each queue's own fdatasync
// when that fails), so every queue is synced even after one failed and one
// bad disk does not hold the others.
void CommitSFQueueGroup(SFQueueGroup *group, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (!group) return;
  QueueLockHold lock(&g_queueLock);
  try {
    std::vector<sfq::ISFQueueWriter *> writers;
    writers.reserve(group->queues.size());
    for (int32_t index : group->queues)
      if (SFQueueRecord *r = find(index)) writers.push_back(r->writer.get());
    if (sfq::SyncWriters(writers.data(), writers.size()) < 0) fail(status, kErrQueueSyncFailed);
  } catch (...) {
    fail(status, kErrQueueSyncFailed);
  }
  group->queues.clear();
}

void PeekSFMessage(int32_t index, int32_t *length, char *buffer, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0 || !length || !buffer) {
    fail(status, kErrArgument);
    return;
  }
  if (hinted(index) && g_knownEmpty[index].load(std::memory_order_acquire) == 1) {
    *length = 0;
    return;
  }
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r) {
      fail(status, kErrNoQueue);
      return;
    }
    int32_t rc = r->reader->Read(MAX_SF_MESSAGE_SIZE, buffer, length);
    if (rc < 0) fail(status, kErrQueueReadFailed);
    if (*length > MAX_SF_MESSAGE_SIZE) fail(status, kErrQueueRecordTooLong);
    if (rc >= 0 && *length == 0 && hinted(index) && g_factory == &sfq::SFQueueCreateInstance)
      g_knownEmpty[index].store(1, std::memory_order_release);
  } catch (...) {
    fail(status, kErrQueueReadFailed);
  }
}

void ReadAheadSFMessage(int32_t index, int32_t *length, char *buffer, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0 || !length || !buffer) {
    fail(status, kErrArgument);
    return;
  }
  *length = 0;
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r) {
      fail(status, kErrNoQueue);
      return;
    }
    int32_t rc = r->reader->ReadNext(MAX_SF_MESSAGE_SIZE, buffer, length);
    if (rc == sfq::SFQ_E_NOINTERFACE) fail(status, kErrQueueNoCursor);
    else if (rc < 0) fail(status, kErrQueueReadFailed);
    else if (*length > MAX_SF_MESSAGE_SIZE) fail(status, kErrQueueRecordTooLong);
  } catch (...) {
    fail(status, kErrQueueReadFailed);
  }
}

void RewindSFQueue(int32_t index, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0) {
    fail(status, kErrArgument);
    return;
  }
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r) fail(status, kErrNoQueue);
    else if (r->reader->Rewind() < 0) fail(status, kErrQueueNoCursor);
  } catch (...) {
    fail(status, kErrQueueNoCursor);
  }
}

void CountSFMessages(int32_t index, int32_t *count, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0 || !count) {
    fail(status, kErrArgument);
    return;
  }
  *count = 0;
  if (hinted(index) && g_knownEmpty[index].load(std::memory_order_acquire) == 1) return;
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r) fail(status, kErrNoQueue);
    else if (r->admin->RecordCount(count) < 0) fail(status, kErrQueueCountAQuery);
  } catch (...) {
    fail(status, kErrQueueCountAQuery);
  }
}

// Remove and delete: one reader call on the index's queue under the lock,
// failing with the operation's own code.
static void callReader(int32_t index, StatusBlock *status, int32_t failCode,
                       int32_t (sfq::ISFQueueReader::*call)()) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0) {
    fail(status, kErrArgument);
    return;
  }
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r) fail(status, kErrNoQueue);
    else if ((r->reader.get()->*call)() < 0) fail(status, failCode);
  } catch (...) {
    fail(status, failCode);
  }
}

void RemoveSFMessage(int32_t index, StatusBlock *status) {
  callReader(index, status, kErrQueueRemoveFailed, &sfq::ISFQueueReader::Remove);
}

void RemoveSFMessages(int32_t index, int32_t count, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0 || count < 0) {
    fail(status, kErrArgument);
    return;
  }
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    int32_t removed = 0;
    if (!r) fail(status, kErrNoQueue);
    else if (r->reader->RemoveMany(count, &removed) != sfq::SFQ_OK || removed != count)
      fail(status, kErrQueueRemoveFailed);
  } catch (...) {
    fail(status, kErrQueueRemoveFailed);
  }
}

void DeleteSFQueue(int32_t index, StatusBlock *status) {
  if (!status) return;
  try {
    QueueLockHold lock(&g_queueLock);
    callReader(index, status, kErrQueueDeleteFailed, &sfq::ISFQueueReader::Delete);
    if (!tavro_failed(status) && hinted(index))
      g_deletes[index].fetch_add(1, std::memory_order_acq_rel);
  } catch (...) {
    fail(status, kErrQueueDeleteFailed);
  }
}

uint32_t SFQueueDeleteCount(int32_t index) {
  return hinted(index) ? g_deletes[index].load(std::memory_order_acquire) : 0;
}

void GetSFQueueSummary(int32_t index, QueueSummary *summary, StatusBlock *status) {
  if (!status) return;
  TAVRO_SERVER_INITBLK(status);
  if (index < 0 || !summary) {
    fail(status, kErrArgument);
    return;
  }
  *summary = QueueSummary{};
  QueueSummary &s = *summary;
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r) {
      fail(status, kErrNoQueue);
      return;
    }
    std::string name;
    if (r->admin->Name(&name) < 0 || name.size() > kQueueSummaryNameMax) {
      fail(status, kErrQueueNameQuery);
      return;
    }
    s.name = std::move(name);
    if (r->admin->RecordCount(&s.records) < 0) return fail(status, kErrQueueCountAQuery);
    if (r->admin->RefusedCount(&s.refusedAppends) < 0) return fail(status, kErrQueueCountBQuery);
    if (r->admin->DamagedCount(&s.damagedStretches) < 0)
      return fail(status, kErrQueueCountCQuery);
    if (askSummary(r, &s) < 0 || s.modeText.size() > kQueueSummaryTextMax ||
        s.directory.size() > kQueueSummaryTextMax || s.syncPolicy.size() > kQueueSummaryTextMax) {
      fail(status, kErrQueueSummaryQuery);
      return;
    }
  } catch (...) {
    fail(status, kErrQueueSummaryQuery);
  }
}

bool GetSFQueueBacklog(int32_t index, SFQueueBacklog *backlog) {
  if (backlog == nullptr) return false;
  *backlog = SFQueueBacklog{0, 0, 0};
  try {
    QueueLockHold lock(&g_queueLock);
    SFQueueRecord *r = find(index);
    if (!r || !r->admin) return false;
    int32_t records = 0;
    QueueSummary summary;
    if (r->admin->RecordCount(&records) < 0 || askSummary(r, &summary) < 0) return false;
    backlog->records = records;
    backlog->bytes = summary.totalBytes;
    char head[kStoredRecordTimeSize];
    int32_t length = 0;
    uint32_t stored = 0, messageSize = 0;
    if (records > 0 &&
        r->admin->OldestPrefix(static_cast<int32_t>(sizeof head), head, &length) >= 0 &&
        decodeStoredRecord(head, static_cast<uint32_t>(length), &stored, &messageSize))
      backlog->oldestStoreTime = stored;
    return true;
  } catch (...) {
    return false;
  }
}

QueueState ComputeSFQueueState(QueueMode mode, QueueState previous, float appendRate,
                               int32_t failures, int16_t discarding) {
  if (mode != QueueMode::kNormal && mode != QueueMode::kWarning && mode != QueueMode::kFull)
    return QueueState::kUnknown;
  if (failures >= 4) {
    if (discarding == 1) return QueueState::kDiscarding;
    if (mode == QueueMode::kWarning) return QueueState::kSendFailingWarning;
    if (mode == QueueMode::kFull) return QueueState::kSendFailingFull;
    return QueueState::kSendFailing;
  }
  if (mode == QueueMode::kWarning) return QueueState::kWarning;
  if (mode == QueueMode::kFull) return QueueState::kFull;
  switch (previous) {
    case QueueState::kSendFailing:
    case QueueState::kSendFailingWarning:
    case QueueState::kSendFailingFull:
      return QueueState::kRecovering;
    case QueueState::kRecovering:
    case QueueState::kWarning:
    case QueueState::kFull:
      return appendRate <= 20.0f ? QueueState::kNormal : QueueState::kRecovering;
    default:
      return QueueState::kNormal;
  }
}
