// The three queue objects and their factory. Objects initialised with the
// same store file name share one QueueStore, found in a process-wide table.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/sfqueue/flusher.h"
#include "platform/sfqueue/queue_store.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/sfqueue/sfqueue_testing.h"
#include "platform/tavro/mutex.h"

namespace sfq {
namespace {

// Callers reach stored queues through small admin, reader and writer objects that check arguments,
// turn signed lengths into unsigned ones and pass the work to a shared QueueStore. The factory
// makes an object bare; its Initialize goes through Binding to acquire, which finds the store in a
// process-wide table or opens it. Until that succeeds, calls that need the queue answer
// SFQ_E_NOTINIT. The objects hold the owning references, so a store lives as long as some object
// or running call uses it. SyncWriters works across many writers and hands their queues to the
// flusher together.
tavro::Mutex g_mu;
// Weak entries let a queue close when its last object goes; an expired entry stays until the same
// key is acquired again, which replaces or erases it.
std::map<std::string, std::weak_ptr<QueueStore>> g_open GUARDED_BY(g_mu);

// Busy queues keep a segment and the head file open: allow as many
// descriptors as the system lets this process have.
void raise_fd_limit() {
  // Only the soft limit moves, up to the hard limit, which needs no privilege. A failure leaves
  // the old limit in force and is not reported.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The table's key of a store file: its absolute path, without a
// trailing "/". Empty when it has none.
std::string queueKey(const std::string &store_file) {
  std::error_code ec;
  // A relative name is resolved against the current directory, then cleaned as text only:
  // "/q/a/../b/" becomes "/q/b/" and finally "/q/b". Spellings that differ only in this way
  // therefore reach the same table entry.
  std::filesystem::path p = std::filesystem::absolute(store_file, ec);
  if (ec) return std::string();
  std::string key = p.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

int32_t acquire(const std::string &store_file, std::shared_ptr<QueueStore> *out) {
  std::string key = queueKey(store_file);
  if (key.empty()) return SFQ_E_INVALIDARG;
  struct stat st;
  // An existing path must be a directory; a path that does not exist passes, since open creates
  // it.
  if (::stat(key.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return SFQ_E_FAIL;
  // Held across the open as well as the lookup, so two objects initialised at once cannot both
  // open the same directory.
  tavro::MutexLock lock(&g_mu);
  static std::once_flag once;
  std::call_once(once, raise_fd_limit);
  // Indexing inserts a blank entry for a new key, and lock() gives null for a blank and for an
  // expired one, so both go on to open.
  if (auto q = g_open[key].lock()) {
    *out = q;
    return SFQ_OK;
  }
  // Settings are read only here; an object that joins an open queue gets the options it was opened
  // with.
  int32_t rc = QueueStore::open(key, options_from_settings(), out);
  if (rc < 0) {
    // Takes out the blank or expired entry the lookup left, so failed opens do not pile up in the
    // table.
    g_open.erase(key);
    return rc;
  }
  g_open[key] = *out;
  return SFQ_OK;
}

// What the three objects share: the queue behind them and their set-up.
class Binding {
 public:
  // Members change only after every step has succeeded, so a failed second Initialize leaves the
  // object on its earlier queue.
  int32_t init(const std::string &queue_name, const std::string &store_file, int32_t size1,
               int32_t size2, int32_t max_file_mb) {
    if (store_file.empty() || size1 <= 0 || size2 <= 0 || max_file_mb < 0)
      return SFQ_E_INVALIDARG;
    std::shared_ptr<QueueStore> q;
    int32_t rc = acquire(store_file, &q);
    if (rc < 0) return rc;
    // The limits belong to the shared queue, so the latest Initialize on a store file sets them
    // for all its objects. Widening before the shift matters: 2048 MiB is 2147483648 bytes, one
    // more than int32_t holds.
    q->set_limits(static_cast<uint32_t>(size1), int64_t{max_file_mb} << 20);
    store_ = std::move(q);
    name_ = queue_name;
    size2_ = size2;
    max_mb_ = max_file_mb;
    return SFQ_OK;
  }
  QueueStore *store() const { return store_.get(); }
  const std::shared_ptr<QueueStore> &shared() const { return store_; }
  const std::string &name() const { return name_; }
  int32_t size2() const { return size2_; }
  int32_t max_mb() const { return max_mb_; }

 private:
  std::shared_ptr<QueueStore> store_;
  std::string name_;
  int32_t size2_ = 0;
  int32_t max_mb_ = 0;
};

// Caps instead of wrapping: 3000000000 is reported as 2147483647, not as a negative count.
int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

// The three classes implement separate interfaces, so each needs its own override; the macro
// expects a Binding member called b_. The reserved texts and flags are accepted and ignored.
#define SFQ_INITIALIZE                                                                     \
  int32_t Initialize(const std::string &queue_name, const std::string &store_file,        \
                     int32_t size1, int32_t size2, int32_t max_file_mb, const std::string &, \
                     const std::string &, const std::string &, int32_t) override {        \
    return b_.init(queue_name, store_file, size1, size2, max_file_mb);                    \
  }

class Admin final : public ISFQueueAdmin {
 public:
  SFQ_INITIALIZE
  int32_t Name(std::string *name) override {
    if (!name) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    *name = b_.name();
    return SFQ_OK;
  }
  int32_t RecordCount(int32_t *count) override { return figure(count, &QueueFigures::records); }
  int32_t RefusedCount(int32_t *count) override { return figure(count, &QueueFigures::refused); }
  int32_t DamagedCount(int32_t *count) override { return figure(count, &QueueFigures::damaged); }

  int32_t Summary(int32_t *mode, std::string *text1, int32_t *value1, int32_t *value2,
                  int32_t *value3, std::string *text2, std::string *text3, double *factor1,
                  double *factor2, double *factor3, std::optional<int64_t> *total) override {
    if (!mode || !text1 || !value1 || !value2 || !value3 || !text2 || !text3 || !factor1 ||
        !factor2 || !factor3 || !total)
      return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    // One call supplies all the figures, so they belong together. The percentage is cut to a whole
    // number and capped, 0.375 giving 37 and 1.2 giving 100, while factor3 carries the fill
    // uncapped.
    QueueFigures f = b_.store()->figures();
    // Indexed by QueueFigures::mode, so the order must match its values 0, 1 and 2.
    static const char *const kModes[] = {"normal", "warning", "full"};
    *mode = f.mode;
    *text1 = kModes[f.mode];
    *value1 = static_cast<int32_t>(std::min(100.0, f.fill * 100.0));
    *value2 = b_.max_mb();
    *value3 = clamp32(f.segments);
    *text2 = b_.store()->dir();
    *text3 = policy_name(b_.store()->policy());
    *factor1 = f.append_rate;
    *factor2 = f.remove_rate;
    *factor3 = f.fill;
    *total = f.bytes;
    return SFQ_OK;
  }

  int32_t OldestPrefix(int32_t capacity, void *buffer, int32_t *length) override {
    if (!buffer || !length || capacity <= 0) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    uint32_t n = 0;
    int32_t rc = b_.store()->head_prefix(static_cast<uint32_t>(capacity), buffer, &n);
    *length = static_cast<int32_t>(n);
    return rc;
  }

 private:
  // The member pointer picks the count, which lets the three getters share the checks and the
  // clamp. Each call takes fresh figures, so counts read one after another may be from different
  // moments.
  int32_t figure(int32_t *out, int64_t QueueFigures::*field) {
    if (!out) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    *out = clamp32(b_.store()->figures().*field);
    return SFQ_OK;
  }
  Binding b_;
};

class Reader final : public ISFQueueReader {
 public:
  SFQ_INITIALIZE
  int32_t Read(int32_t capacity, void *buffer, int32_t *length) override {
    if (!buffer || !length || capacity <= 0) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    uint32_t n = 0;
    // The length is set even when the read fails, and capped so that a large unsigned size cannot
    // turn negative.
    int32_t rc = b_.store()->read(static_cast<uint32_t>(capacity), buffer, &n);
    *length = static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX));
    return rc;
  }
  int32_t ReadNext(int32_t capacity, void *buffer, int32_t *length) override {
    if (!buffer || !length || capacity <= 0) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    uint32_t n = 0;
    // The cursor is kept in the store, not in this object: readers of one store file advance and
    // rewind the same one.
    int32_t rc = b_.store()->read_next(static_cast<uint32_t>(capacity), buffer, &n);
    *length = static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX));
    return rc;
  }
  int32_t Rewind() override {
    if (!b_.store()) return SFQ_E_NOTINIT;
    b_.store()->rewind();
    return SFQ_OK;
  }
  int32_t Remove() override { return b_.store() ? b_.store()->remove() : SFQ_E_NOTINIT; }
  // Replaces the inherited loop of single removals with one call on the store. The count is zeroed
  // before the set-up check and copied out on failure too, so the caller can tell how many records
  // went before an error.
  int32_t RemoveMany(int32_t count, int32_t *removed) override {
    if (!removed || count < 0) return SFQ_E_INVALIDARG;
    *removed = 0;
    if (!b_.store()) return SFQ_E_NOTINIT;
    uint32_t done = 0;
    int32_t rc = b_.store()->remove_many(static_cast<uint32_t>(count), &done);
    *removed = static_cast<int32_t>(done);
    return rc;
  }
  int32_t Delete() override { return b_.store() ? b_.store()->clear() : SFQ_E_NOTINIT; }

 private:
  Binding b_;
};

class Writer final : public ISFQueueWriter {
 public:
  SFQ_INITIALIZE
  int32_t Append(const void *record, int32_t length) override {
    if (!record || length <= 0) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    return b_.store()->append(record, static_cast<uint32_t>(length));
  }
  int32_t AppendGrouped(const void *record, int32_t length) override {
    if (!record || length <= 0) return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    // The last argument marks the append as grouped, which under the every policy leaves the
    // syncing to Sync.
    return b_.store()->append(record, static_cast<uint32_t>(length), true);
  }
  int32_t AppendParts(const void *head, int32_t head_length, const void *body,
                      int32_t body_length, bool grouped) override {
    // A null body is allowed when its length is 0. Two int32_t lengths add up to at most
    // 4294967294, which still fits the store's uint32_t.
    if (!head || head_length <= 0 || body_length < 0 || (body_length > 0 && !body))
      return SFQ_E_INVALIDARG;
    if (!b_.store()) return SFQ_E_NOTINIT;
    return b_.store()->append_parts(head, static_cast<uint32_t>(head_length), body,
                                    static_cast<uint32_t>(body_length), grouped);
  }
  // Under batched and os the flusher or the kernel syncs, as without a group.
  int32_t Sync() override {
    if (!b_.store()) return SFQ_E_NOTINIT;
    return b_.store()->policy() == SyncPolicy::kEvery ? b_.store()->sync() : SFQ_OK;
  }
  // The queue a shared sync takes in its place; null when Sync has
  // nothing to do.
  std::shared_ptr<QueueStore> due_for_sync() const {
    if (!b_.store() || b_.store()->policy() != SyncPolicy::kEvery) return nullptr;
    // Returned as an owning pointer, so the queue stays open during the shared sync.
    return b_.shared();
  }

 private:
  Binding b_;
};

// "{B677A662-...}" and "b677a662-..." name the same identifier.
bool same_id(std::string_view given, const char *id) {
  // The size test comes first because front() and back() are undefined on an empty view.
  if (given.size() >= 2 && given.front() == '{' && given.back() == '}')
    given = given.substr(1, given.size() - 2);
  std::string_view want = id;
  if (given.size() != want.size()) return false;
  // Only the given text is lowered, so the identifier constants must be written in lower case. The
  // cast keeps negative char values away from tolower, where they are undefined.
  for (size_t i = 0; i < want.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(given[i])) != want[i]) return false;
  return true;
}

}  // namespace

// Gives -1 when no live object has the store open, else 1 or 0; it never opens a queue itself. The
// table's lock is released before the figures are taken.
int queue_unsynced_for_testing(const std::string &store_file) {
  std::shared_ptr<QueueStore> q;
  {
    tavro::MutexLock lock(&g_mu);
    auto it = g_open.find(queueKey(store_file));
    if (it != g_open.end()) q = it->second.lock();
  }
  if (!q) return -1;
  return q->figures().unsynced ? 1 : 0;
}

int32_t SyncWriters(ISFQueueWriter *const *writers, size_t count) {
  if (!writers && count > 0) return SFQ_E_INVALIDARG;
  int32_t rc = SFQ_OK;
  std::vector<std::shared_ptr<QueueStore>> shared;
  for (size_t i = 0; i < count; i++) {
    ISFQueueWriter *w = writers[i];
    if (!w) continue;
    // Tells this file's Writer from other implementations of the interface, which can only be
    // synced through their own Sync.
    auto *own = dynamic_cast<Writer *>(w);
    if (auto q = own ? own->due_for_sync() : nullptr) {
      shared.push_back(std::move(q));
      continue;
    }
    // A Writer not yet initialised also lands here, and its SFQ_E_NOTINIT counts as a failure.
    int32_t r = w->Sync();  // nothing to do for this server's, under batched and os
    // The loop goes on after a failure, so one bad writer does not keep the others from being
    // synced; only the first error is kept.
    if (r < 0 && rc == SFQ_OK) rc = r;
  }
  int32_t r = sync_queues(shared);
  // A failure from the loop wins over one from the shared sync, which has run either way.
  return rc == SFQ_OK ? r : rc;
}

int32_t SFQueueCreateInstance(std::string_view clsid, std::string_view iid, void **object) {
  if (!object) return SFQ_E_INVALIDARG;
  *object = nullptr;
  // The class is matched before the interface: a known class with the wrong interface gives
  // SFQ_E_NOINTERFACE, and an unknown class SFQ_E_NOCLASS whatever the interface. Each object is
  // cast to its interface before it becomes a void pointer, because the caller casts back to
  // exactly that type.
  if (same_id(clsid, CLSID_SFQueueAdmin)) {
    if (!same_id(iid, IID_ISFQueueAdmin)) return SFQ_E_NOINTERFACE;
    *object = static_cast<ISFQueueAdmin *>(new Admin);
  } else if (same_id(clsid, CLSID_SFQueueReader)) {
    if (!same_id(iid, IID_ISFQueueReader)) return SFQ_E_NOINTERFACE;
    *object = static_cast<ISFQueueReader *>(new Reader);
  } else if (same_id(clsid, CLSID_SFQueueWriter)) {
    if (!same_id(iid, IID_ISFQueueWriter)) return SFQ_E_NOINTERFACE;
    *object = static_cast<ISFQueueWriter *>(new Writer);
  } else {
    return SFQ_E_NOCLASS;
  }
  return SFQ_OK;
}

}  // namespace sfq
