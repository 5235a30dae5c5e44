// One store queue on disk: the segments of a directory, the head, the
// counters. Thread-safe; the three queue objects of a store file share one.
#ifndef SFQUEUE_QUEUE_STORE_H
#define SFQUEUE_QUEUE_STORE_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/queue_format.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/mutex.h"

namespace sfq {

enum class SyncPolicy { kEvery, kBatched, kOs };
inline constexpr int32_t SFQ_S_FALSE = 1;  // nothing to do (remove on an empty queue)

struct QueueOptions {
  SyncPolicy sync = SyncPolicy::kBatched;
  uint32_t max_record = kDefaultMaxRecord;  // largest record appended
  int64_t max_bytes = 0;           // 0: no limit
  int64_t min_free_bytes = int64_t{64} << 20;
  int64_t segment_bytes = int64_t{64} << 20;
  int warn_percent = 80;
};

// The options the settings give (queue_sync, queue_min_free_mb,
// queue_segment_kb, queue_warn_percent); docs/queues.md lists them.
QueueOptions options_from_settings();
const char *policy_name(SyncPolicy p);

struct QueueFigures {
  int64_t records = 0;
  int64_t bytes = 0;  // frames from the head to the tail
  int64_t refused = 0;
  int64_t damaged = 0;
  int64_t appended = 0;
  int64_t removed = 0;
  int64_t segments = 0;
  int64_t max_bytes = 0;
  int mode = 0;  // 0 normal, 1 warning, 2 full
  bool unsynced = false;  // appends or removals not durable yet (batched: until a tick)
  double append_rate = 0;
  double remove_rate = 0;
  double fill = 0;
};

class QueueStore : public std::enable_shared_from_this<QueueStore> {
 public:
  // Opens or creates the queue directory and recovers it.
  static int32_t open(const std::string &dir, const QueueOptions &opt,
                      std::shared_ptr<QueueStore> *out);
  ~QueueStore();
  QueueStore(const QueueStore &) = delete;
  QueueStore &operator=(const QueueStore &) = delete;

  // grouped: under the every policy the frame waits in pending_ for sync()
  // instead of being synced before the return (group commit).
  int32_t append(const void *record, uint32_t n, bool grouped = false);
  // The record of head (head_n bytes) then body (body_n) appended as one
  // frame, written from where they lie: the caller joins nothing.
  int32_t append_parts(const void *head, uint32_t head_n, const void *body, uint32_t body_n,
                       bool grouped = false);
  int32_t read(uint32_t capacity, void *buffer, uint32_t *n);
  // The read-ahead cursor: read_next copies the record after the last one
  // it gave (the head's record first) and leaves the head where it is;
  // *n = 0 when it has given every record. remove() takes the records it
  // gave off its front, so it goes on where it was; rewind() starts it at
  // the head again.
  int32_t read_next(uint32_t capacity, void *buffer, uint32_t *n);
  void rewind();
  int32_t remove();
  // Removes up to count records from the head; *done of them were.
  int32_t remove_many(uint32_t count, uint32_t *done);
  int32_t clear();
  // The first bytes of the oldest record, at most capacity, into buffer;
  // *n how many (0: the queue is empty). Moves nothing and checks only the
  // frame's header, not its checksum: for figures, never for forwarding.
  int32_t head_prefix(uint32_t capacity, void *buffer, uint32_t *n);
  // Makes every append and remove so far durable (the flusher calls it).
  int32_t sync();
  // The flusher's shared sync: many queues of one filesystem made durable
  // by one syncfs(2). begin_shared_sync notes what the sync covers (false:
  // nothing to sync); end_shared_sync takes it as done when synced, else
  // (or when the queue moved on in a way the mark does not cover) syncs
  // the queue on its own.
  struct SyncMark {
    bool tail = false;    // unsynced frames at the tail
    uint64_t seq = 0;     // their segment
    uint64_t off = 0;     // where they start
    size_t covered = 0;   // how many bytes of them
    bool head = false;    // an unsynced head write
    uint64_t head_gen = 0;
  };
  bool begin_shared_sync(SyncMark *m);
  int32_t end_shared_sync(const SyncMark &m, bool synced);
  // The filesystem the queue lives on, read at open.
  dev_t device() const { return dev_; }
  void set_limits(uint32_t max_record, int64_t max_bytes);
  QueueFigures figures();
  const std::string &dir() const { return dir_; }
  // Without the lock: the policy is fixed at open, only the limits change.
  SyncPolicy policy() const NO_THREAD_SAFETY_ANALYSIS { return opt_.sync; }

 private:
  // A frame the cursor has checked: remove() needs no second check of it.
  struct Ahead {
    uint64_t seq;
    uint64_t offset;
    uint32_t n;
  };
  struct Seg {
    uint64_t seq;
    uint64_t data_end;
    uint32_t records;  // frames the segment holds from its start
    bool sealed;
  };

  QueueStore(const std::string &dir, const QueueOptions &opt);
  int32_t recover() REQUIRES(mu_);
  bool load_head(HeadPos *h) REQUIRES(mu_);
  bool open_segment(uint64_t seq, bool newest, Seg *seg) REQUIRES(mu_);
  void set_aside(uint64_t seq, const char *why) REQUIRES(mu_);
  std::string path_of(uint64_t seq) const;
  int fd_for(uint64_t seq) REQUIRES(mu_);
  int32_t locate_head(uint32_t capacity, void *buffer, uint32_t *n) REQUIRES(mu_);
  bool ahead_at_head() const REQUIRES(mu_);
  int32_t take_head(bool write) REQUIRES(mu_);
  int32_t drop_front_segment() REQUIRES(mu_);
  int32_t write_head(const HeadPos &h, bool durable) REQUIRES(mu_);
  int32_t roll() REQUIRES(mu_);
  int32_t sync_locked() REQUIRES(mu_);
  bool room_on_disk(uint64_t frame) REQUIRES(mu_);
  int32_t refuse(int32_t rc) REQUIRES(mu_);
  void mark_dirty() REQUIRES(mu_);
  void close_fds() REQUIRES(mu_);

  tavro::Mutex mu_;
  const std::string dir_;
  dev_t dev_ = 0;  // set by open() before the queue is shared, then read-only
  QueueOptions opt_ GUARDED_BY(mu_);
  std::vector<Seg> segs_ GUARDED_BY(mu_);  // oldest first; the head is in segs_[0]
  HeadPos head_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  int head_fd_ GUARDED_BY(mu_) = -1;
  int tail_fd_ GUARDED_BY(mu_) = -1;
  int read_fd_ GUARDED_BY(mu_) = -1;
  uint64_t read_seq_ GUARDED_BY(mu_) = 0;
  // Written, not yet synced.
  bool head_dirty_ GUARDED_BY(mu_) = false;
  // The frame at the head checked, peek_len_ long.
  bool peek_valid_ GUARDED_BY(mu_) = false;
  uint32_t peek_len_ GUARDED_BY(mu_) = 0;
  // What read_next gave and remove() has not taken: ahead_[ahead_first_]
  // on. A vector, which holds no memory until the cursor is used (a deque
  // would hold a block for every queue, read ahead or not).
  std::vector<Ahead> ahead_ GUARDED_BY(mu_);
  size_t ahead_first_ GUARDED_BY(mu_) = 0;
  bool ahead_empty() const REQUIRES(mu_) { return ahead_first_ == ahead_.size(); }
  void ahead_pop_front() REQUIRES(mu_);
  void ahead_clear() REQUIRES(mu_) {
    ahead_.clear();
    ahead_first_ = 0;
  }
  // Frames written since the last sync (batched, grouped).
  std::string pending_ GUARDED_BY(mu_);
  uint64_t pending_off_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
  bool flush_queued_ GUARDED_BY(mu_) = false;
  bool full_ GUARDED_BY(mu_) = false;
  int64_t records_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  int64_t refused_ GUARDED_BY(mu_) = 0;
  int64_t damaged_ GUARDED_BY(mu_) = 0;
  int64_t appended_ GUARDED_BY(mu_) = 0;
  int64_t removed_ GUARDED_BY(mu_) = 0;
  int64_t free_est_ GUARDED_BY(mu_) = -1;
  uint64_t free_checked_ms_ GUARDED_BY(mu_) = 0;
  uint64_t rate_ms_ GUARDED_BY(mu_) = 0;
  int64_t rate_appended_ GUARDED_BY(mu_) = 0;
  int64_t rate_removed_ GUARDED_BY(mu_) = 0;
  double append_rate_ GUARDED_BY(mu_) = 0;
  double remove_rate_ GUARDED_BY(mu_) = 0;
};

}  // namespace sfq

#endif
