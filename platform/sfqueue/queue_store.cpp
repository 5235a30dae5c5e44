#include "platform/sfqueue/queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sfqueue/crc32c.h"
#include "platform/sfqueue/flusher.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/tavro.h"

namespace sfq {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kEarlyBytes = 4096;
constexpr size_t kMaxPending = size_t{32} << 20;

uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void log_line(const std::string &dir, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_line(const std::string &dir, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string line = "queue " + dir + ": " + text;
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG("SFQUEUE", line.c_str(), &blk);
}

// Writes every byte of the iovecs at off; errno tells why when it fails.
bool write_all(int fd, uint64_t off, struct iovec *iov, int cnt) {
  while (cnt > 0) {
    ssize_t w = ::pwritev(fd, iov, cnt, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    off += static_cast<uint64_t>(w);
    size_t left = static_cast<size_t>(w);
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool write_bytes(int fd, uint64_t off, const void *buf, size_t n) {
  struct iovec iov = {const_cast<void *>(buf), n};
  return write_all(fd, off, &iov, 1);
}

bool sync_dir(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int32_t errno_result(int e) {
  return (e == ENOSPC || e == EFBIG || e == EDQUOT) ? SFQ_E_DISKFULL : SFQ_E_IO;
}

// True when a whole frame that checks starts at off and ends by end. With
// dst (capacity cap), its bytes are read there; *n is its length either
// way once the header is plausible.
bool frame_ok(int fd, uint64_t off, uint64_t end, uint32_t *n, void *dst = nullptr,
              uint32_t cap = 0) {
  unsigned char hdr[kFrameHeaderSize];
  uint32_t crc = 0;
  if (off + kFrameHeaderSize > end) return false;
  // With a buffer, the first bytes after the header come in the same
  // read: a small record costs one system call (what comes beyond it in
  // the buffer is not looked at).
  size_t early = dst ? static_cast<size_t>(std::min<uint64_t>(
                           {cap, kEarlyBytes, end - off - kFrameHeaderSize}))
                     : 0;
  struct iovec iov[2] = {{hdr, sizeof hdr}, {dst, early}};
  ssize_t r;
  do r = ::preadv(fd, iov, early > 0 ? 2 : 1, static_cast<off_t>(off));
  while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  size_t got = static_cast<size_t>(r);
  if (got < sizeof hdr) {
    if (!read_all(fd, off + got, hdr + got, sizeof hdr - got)) return false;
    got = sizeof hdr;
  }
  size_t have = got - sizeof hdr;  // bytes of the record already in dst
  if (!decode_frame_header(hdr, kMaxFrameBytes, n, &crc)) return false;
  if (off + kFrameHeaderSize + *n > end) return false;
  uint64_t pos = off + kFrameHeaderSize;
  uint32_t c = frame_crc_start(*n);
  if (dst && *n <= cap) {
    if (have < *n && !read_all(fd, pos + have, static_cast<char *>(dst) + have, *n - have))
      return false;
    return crc32c(c, dst, *n) == crc;
  }
  char buf[16384];
  for (uint32_t left = *n; left > 0;) {
    uint32_t k = std::min<uint32_t>(left, sizeof buf);
    if (!read_all(fd, pos, buf, k)) return false;
    c = crc32c(c, buf, k);
    pos += k;
    left -= k;
  }
  return c == crc;
}

// The next offset after from where a frame that checks starts, or end.
uint64_t resync(int fd, uint64_t from, uint64_t end) {
  static const unsigned char magic[4] = {0x53, 0x46, 0x51, 0x52};  // "SFQR" little-endian
  std::vector<unsigned char> buf(kChunk + 3);
  for (uint64_t base = from + 1; base + kFrameHeaderSize <= end; base += kChunk) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk + 3, end - base));
    if (!read_all(fd, base, buf.data(), want)) return end;
    for (size_t i = 0; i + 4 <= want && i < kChunk; ++i) {
      if (std::memcmp(&buf[i], magic, 4) != 0) continue;
      uint32_t n;
      if (frame_ok(fd, base + i, end, &n)) return base + i;
    }
  }
  return end;
}

// Walks the frames of [start, size): *records valid frames; returns where
// the last whole frame ends (a damaged stretch followed by valid frames is
// walked over; the reader skips it again when it gets there).
uint64_t scan_frames(int fd, uint64_t start, uint64_t size, uint32_t *records) {
  uint64_t p = start;
  *records = 0;
  while (p < size) {
    uint32_t n;
    if (frame_ok(fd, p, size, &n)) {
      ++*records;
      p += kFrameHeaderSize + n;
      continue;
    }
    uint64_t q = resync(fd, p, size);
    if (q >= size) break;
    p = q;
  }
  return p;
}

}  // namespace

const char *policy_name(SyncPolicy p) {
  switch (p) {
    case SyncPolicy::kEvery: return "every";
    case SyncPolicy::kOs: return "os";
    default: return "batched";
  }
}

QueueOptions options_from_settings() {
  QueueOptions o;
  std::string s = tavro::settings::queue_sync();
  if (s == "every") o.sync = SyncPolicy::kEvery;
  else if (s == "os") o.sync = SyncPolicy::kOs;
  else o.sync = SyncPolicy::kBatched;
  o.min_free_bytes = tavro::settings::queue_min_free_mb() << 20;
  o.segment_bytes = tavro::settings::queue_segment_kb() << 10;
  o.warn_percent = static_cast<int>(tavro::settings::queue_warn_percent());
  return o;
}

QueueStore::QueueStore(const std::string &dir, const QueueOptions &opt) : dir_(dir), opt_(opt) {
  rate_ms_ = mono_ms();
}

QueueStore::~QueueStore() {
  if (dirty_ || head_dirty_) sync_locked();
  close_fds();
}

void QueueStore::close_fds() {
  for (int *fd : {&head_fd_, &tail_fd_, &read_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int32_t QueueStore::open(const std::string &dir, const QueueOptions &opt,
                         std::shared_ptr<QueueStore> *out) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    log_line(dir, "not a directory and could not be made one");
    return SFQ_E_FAIL;
  }
  std::shared_ptr<QueueStore> q(new QueueStore(dir, opt));
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) q->dev_ = st.st_dev;
  tavro::MutexLock lock(&q->mu_);
  int32_t rc = q->recover();
  if (rc < 0) return rc;
  *out = q;
  return SFQ_OK;
}

std::string QueueStore::path_of(uint64_t seq) const { return dir_ + "/" + segment_name(seq); }

bool QueueStore::load_head(HeadPos *h) {
  std::string path = dir_ + "/head";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[kHeadSlotStride + kHeadSlotSize] = {0};
  bool found = false;
  for (size_t slot = 0; slot < 2; ++slot) {
    HeadPos cand;
    if (!read_all(fd, slot * kHeadSlotStride, buf, kHeadSlotSize)) continue;
    if (!decode_head(buf, &cand)) continue;
    if (!found || cand.generation > h->generation) *h = cand;
    found = true;
  }
  ::close(fd);
  if (!found) log_line(dir_, "head file damaged; reading from the oldest segment");
  return found;
}

void QueueStore::set_aside(uint64_t seq, const char *why) {
  std::string from = path_of(seq);
  std::string to = from + ".bad";
  ++damaged_;
  if (::rename(from.c_str(), to.c_str()) == 0) {
    sync_dir(dir_);
    log_line(dir_, "segment %s %s; renamed to %s", segment_name(seq).c_str(), why, to.c_str());
  } else {
    log_line(dir_, "segment %s %s; not renamed aside (%s), left out", segment_name(seq).c_str(),
             why, std::strerror(errno));
  }
}

// Checks one segment at open. Older segments are trusted to their trailer
// and checked frame by frame when the reader gets there; the newest is
// walked to find its tail, and a torn or damaged tail is cut off.
bool QueueStore::open_segment(uint64_t seq, bool newest, Seg *seg) {
  std::string path = path_of(seq);
  int fd = ::open(path.c_str(), (newest ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    set_aside(seq, "cannot be opened");
    return false;
  }
  struct stat st;
  unsigned char hdr[kSegHeaderSize];
  uint64_t hseq = 0;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    set_aside(seq, "cannot be read");
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (newest && size < kSegHeaderSize) {
    // Made but never written: it holds nothing.
    ::close(fd);
    ::unlink(path.c_str());
    log_line(dir_, "segment %s was never written; removed", segment_name(seq).c_str());
    return false;
  }
  if (!read_all(fd, 0, hdr, sizeof hdr) || !decode_seg_header(hdr, &hseq) || hseq != seq) {
    ::close(fd);
    set_aside(seq, "has no valid segment header");
    return false;
  }
  *seg = {seq, kSegHeaderSize, 0, false};
  unsigned char tb[kTrailerSize];
  Trailer t;
  if (size >= kSegHeaderSize + kTrailerSize && read_all(fd, size - kTrailerSize, tb, sizeof tb) &&
      decode_trailer(tb, &t) && t.data_end == size - kTrailerSize) {
    *seg = {seq, t.data_end, t.records, true};
    ::close(fd);
    return true;
  }
  uint64_t start = (head_.seq == seq && head_.offset >= kSegHeaderSize && head_.offset <= size)
                       ? head_.offset
                       : kSegHeaderSize;
  if (start == kSegHeaderSize && head_.seq == seq) head_.index = 0;
  uint32_t found = 0;
  uint64_t end = scan_frames(fd, start, size, &found);
  seg->data_end = end;
  seg->records = found + (start == head_.offset && head_.seq == seq ? head_.index : 0);
  if (!newest) {
    seg->sealed = true;
    log_line(dir_, "segment %s has no valid trailer; %u records counted by a scan",
             segment_name(seq).c_str(), found);
  } else if (end < size) {
    ++damaged_;
    bool cut = ::ftruncate(fd, static_cast<off_t>(end)) == 0 && ::fdatasync(fd) == 0;
    log_line(dir_, "cut %llu bytes of torn or damaged tail at offset %llu of segment %s%s",
             static_cast<unsigned long long>(size - end), static_cast<unsigned long long>(end),
             segment_name(seq).c_str(), cut ? "" : " (truncate failed)");
  }
  ::close(fd);
  return true;
}

int32_t QueueStore::recover() {
  std::vector<uint64_t> seqs;
  DIR *d = ::opendir(dir_.c_str());
  if (!d) return SFQ_E_IO;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    uint64_t seq;
    if (parse_segment_name(name, &seq)) {
      seqs.push_back(seq);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bad") == 0 &&
               parse_segment_name(name.substr(0, name.size() - 4), &seq)) {
      next_seq_ = std::max(next_seq_, seq + 1);
    }
  }
  ::closedir(d);
  std::sort(seqs.begin(), seqs.end());
  if (!seqs.empty()) next_seq_ = std::max(next_seq_, seqs.back() + 1);

  HeadPos h;
  bool have_head = load_head(&h);
  if (have_head) {
    // Segments behind a durable head were about to be deleted.
    size_t behind = 0;
    while (behind < seqs.size() && seqs[behind] < h.seq) ::unlink(path_of(seqs[behind++]).c_str());
    if (behind) log_line(dir_, "removed %zu segments behind the head", behind);
    seqs.erase(seqs.begin(), seqs.begin() + static_cast<long>(behind));
    next_seq_ = std::max(next_seq_, h.seq);
    head_ = h;
  } else {
    head_ = HeadPos{};
    head_.seq = seqs.empty() ? next_seq_ : seqs.front();
  }
  if (head_.offset < kSegHeaderSize) head_.offset = kSegHeaderSize;

  for (size_t i = 0; i < seqs.size(); ++i) {
    Seg s;
    if (open_segment(seqs[i], i + 1 == seqs.size(), &s)) segs_.push_back(s);
  }
  if (segs_.empty()) {
    head_ = {head_.generation, next_seq_, kSegHeaderSize, 0};
  } else if (segs_.front().seq != head_.seq || head_.offset > segs_.front().data_end) {
    if (have_head)
      log_line(dir_, "head not within segment %s; reading from its start",
               segment_name(segs_.front().seq).c_str());
    head_ = {head_.generation, segs_.front().seq, kSegHeaderSize, 0};
  }
  for (const Seg &s : segs_) {
    bool first = s.seq == head_.seq;
    uint64_t start = first ? head_.offset : kSegHeaderSize;
    bytes_ += static_cast<int64_t>(s.data_end - start);
    records_ += static_cast<int64_t>(s.records) - (first ? std::min<int64_t>(head_.index, s.records) : 0);
  }
  return SFQ_OK;
}

int QueueStore::fd_for(uint64_t seq) {
  if (tail_fd_ >= 0 && !segs_.empty() && segs_.back().seq == seq && !segs_.back().sealed)
    return tail_fd_;
  if (read_fd_ >= 0 && read_seq_ == seq) return read_fd_;
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = ::open(path_of(seq).c_str(), O_RDONLY | O_CLOEXEC);
  read_seq_ = seq;
  return read_fd_;
}

// Brings the head to a frame that checks, skipping damaged stretches and
// finished segments; *n = 0 when the queue is empty.
int32_t QueueStore::locate_head(uint32_t capacity, void *buffer, uint32_t *n) {
  for (;;) {
    *n = 0;
    if (segs_.empty()) return SFQ_OK;
    Seg &s = segs_.front();
    if (head_.offset >= s.data_end) {
      if (segs_.size() == 1) return SFQ_OK;
      int32_t rc = drop_front_segment();
      if (rc < 0) return rc;
      continue;
    }
    int fd = fd_for(s.seq);
    if (fd < 0) return SFQ_E_IO;
    if (frame_ok(fd, head_.offset, s.data_end, n, buffer, capacity)) {
      peek_valid_ = true;
      peek_len_ = *n;
      if (buffer && *n > capacity) return SFQ_E_BUFFER;
      return SFQ_OK;
    }
    uint64_t q = resync(fd, head_.offset, s.data_end);
    ++damaged_;
    bytes_ -= static_cast<int64_t>(q - head_.offset);
    log_line(dir_, "skipped %llu damaged bytes at offset %llu of segment %s",
             static_cast<unsigned long long>(q - head_.offset),
             static_cast<unsigned long long>(head_.offset), segment_name(s.seq).c_str());
    head_.offset = q;
  }
}

// The head has passed the end of the oldest segment: the head moves to
// the next one durably, then the old file goes.
int32_t QueueStore::drop_front_segment() {
  Seg old = segs_.front();
  HeadPos next = {head_.generation, segs_[1].seq, kSegHeaderSize, 0};
  int32_t rc = write_head(next, true);
  if (rc < 0) return rc;
  next.generation = head_.generation;
  if (old.records > head_.index) {
    uint32_t lost = old.records - head_.index;
    records_ -= lost;
    log_line(dir_, "%u records of segment %s could not be read (damaged) and were skipped", lost,
             segment_name(old.seq).c_str());
  }
  head_ = next;
  segs_.erase(segs_.begin());
  if (read_fd_ >= 0 && read_seq_ == old.seq) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  ::unlink(path_of(old.seq).c_str());
  return SFQ_OK;
}

int32_t QueueStore::write_head(const HeadPos &h, bool durable) {
  if (head_fd_ < 0) {
    std::string path = dir_ + "/head";
    bool existed = ::access(path.c_str(), F_OK) == 0;
    head_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (head_fd_ < 0) return errno_result(errno);
    if (!existed) sync_dir(dir_);
  }
  HeadPos next = h;
  next.generation = head_.generation + 1;
  unsigned char slot[kHeadSlotSize];
  encode_head(next, slot);
  uint64_t off = (next.generation & 1) * kHeadSlotStride;
  if (!write_bytes(head_fd_, off, slot, sizeof slot)) return errno_result(errno);
  if (durable || opt_.sync == SyncPolicy::kEvery) {
    // A failed sync may have dropped the page: write it again from memory.
    if (::fdatasync(head_fd_) != 0 &&
        (!write_bytes(head_fd_, off, slot, sizeof slot) || ::fdatasync(head_fd_) != 0))
      return SFQ_E_IO;
  } else if (opt_.sync == SyncPolicy::kBatched) {
    head_dirty_ = true;
    mark_dirty();
  }
  head_.generation = next.generation;
  return SFQ_OK;
}

int32_t QueueStore::read(uint32_t capacity, void *buffer, uint32_t *n) {
  tavro::MutexLock lock(&mu_);
  return locate_head(capacity, buffer, n);
}

bool QueueStore::ahead_at_head() const {
  return !ahead_empty() && ahead_[ahead_first_].seq == head_.seq &&
         ahead_[ahead_first_].offset == head_.offset;
}

// What was taken is dropped from the vector's front once it is as long as
// what is left, so a long drain keeps it at about twice the window.
void QueueStore::ahead_pop_front() {
  ++ahead_first_;
  if (ahead_empty()) {
    ahead_clear();
  } else if (ahead_first_ >= 64 && ahead_first_ * 2 >= ahead_.size()) {
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_first_));
    ahead_first_ = 0;
  }
}

// The cursor walks the frames as the head will: a damaged stretch is
// skipped the same way (resync finds the same next frame), but counted and
// logged only when the head gets there, so that nothing is counted twice.
int32_t QueueStore::read_next(uint32_t capacity, void *buffer, uint32_t *n) {
  tavro::MutexLock lock(&mu_);
  *n = 0;
  size_t i = 0;
  while (!ahead_empty() && i < segs_.size() && segs_[i].seq != ahead_.back().seq) ++i;
  if (!ahead_empty() && i == segs_.size()) ahead_clear();  // its segment is gone
  if (ahead_empty()) {
    int32_t rc = locate_head(capacity, buffer, n);
    if (rc < 0 || *n == 0) return rc;
    ahead_.push_back({head_.seq, head_.offset, *n});
    return SFQ_OK;
  }
  uint64_t off = ahead_.back().offset + kFrameHeaderSize + ahead_.back().n;
  for (;;) {
    const Seg &s = segs_[i];
    if (off >= s.data_end) {
      if (i + 1 >= segs_.size()) return SFQ_OK;
      ++i;
      off = kSegHeaderSize;
      continue;
    }
    int fd = fd_for(s.seq);
    if (fd < 0) return SFQ_E_IO;
    uint32_t len = 0;
    if (frame_ok(fd, off, s.data_end, &len, buffer, capacity)) {
      if (len > capacity) {
        *n = len;
        return SFQ_E_BUFFER;
      }
      ahead_.push_back({s.seq, off, len});
      *n = len;
      return SFQ_OK;
    }
    off = resync(fd, off, s.data_end);
  }
}

void QueueStore::rewind() {
  tavro::MutexLock lock(&mu_);
  ahead_clear();
}

int32_t QueueStore::head_prefix(uint32_t capacity, void *buffer, uint32_t *n) {
  tavro::MutexLock lock(&mu_);
  *n = 0;
  // The head may sit at the end of a finished segment that the next read
  // drops: the oldest record is then the first of the next segment.
  for (size_t i = 0; i < segs_.size(); ++i) {
    const Seg &s = segs_[i];
    uint64_t off = i == 0 ? head_.offset : kSegHeaderSize;
    if (off >= s.data_end) continue;
    int fd = fd_for(s.seq);
    unsigned char hdr[kFrameHeaderSize];
    uint32_t length = 0, crc = 0;
    if (fd < 0 || off + kFrameHeaderSize > s.data_end || !read_all(fd, off, hdr, sizeof hdr) ||
        !decode_frame_header(hdr, kMaxFrameBytes, &length, &crc) ||
        off + kFrameHeaderSize + length > s.data_end)
      return SFQ_E_IO;
    uint32_t want = std::min(length, capacity);
    if (want > 0 && !read_all(fd, off + kFrameHeaderSize, buffer, want)) return SFQ_E_IO;
    *n = want;
    return SFQ_OK;
  }
  return SFQ_OK;
}

int32_t QueueStore::remove() {
  tavro::MutexLock lock(&mu_);
  return take_head(true);
}

// The head file is written once, after the last record: a window of
// acknowledged records costs one write (and, with sync every, one sync).
// A failed write leaves the last record queued; the ones before it are
// taken in memory, and written with the next head.
int32_t QueueStore::remove_many(uint32_t count, uint32_t *done) {
  tavro::MutexLock lock(&mu_);
  *done = 0;
  for (; *done < count; ++*done) {
    int32_t rc = take_head(*done + 1 == count);
    if (rc == SFQ_OK) continue;
    if (*done > 0) (void)write_head(head_, false);
    return rc;
  }
  return SFQ_OK;
}

// Takes the head record off. With `write`, the head file is written first
// and the record stays when that fails.
int32_t QueueStore::take_head(bool write) {
  // A frame the cursor checked is taken as it was checked: a drain reads
  // each record once.
  bool from_ahead = ahead_at_head();
  uint32_t n = from_ahead ? ahead_[ahead_first_].n : peek_len_;
  if (!from_ahead && !peek_valid_) {
    int32_t rc = locate_head(0, nullptr, &n);
    if (rc < 0) return rc;
    from_ahead = ahead_at_head();
  }
  if (n == 0) return SFQ_S_FALSE;
  assert(!segs_.empty());  // a record at the head lies in a segment
  HeadPos next = head_;
  next.offset += kFrameHeaderSize + n;
  next.index += 1;
  bool segment_done = next.offset >= segs_.front().data_end && segs_.size() > 1;
  int32_t rc = segment_done || !write ? SFQ_OK : write_head(next, false);
  if (rc < 0) return rc;
  uint64_t generation = head_.generation;
  head_ = next;
  head_.generation = generation;
  peek_valid_ = false;
  --records_;
  bytes_ -= static_cast<int64_t>(kFrameHeaderSize + n);
  ++removed_;
  if (segment_done) {
    rc = drop_front_segment();
    if (rc < 0) {
      // Not yet durable: undo, so that a retried remove drops this record.
      head_.offset -= kFrameHeaderSize + n;
      head_.index -= 1;
      ++records_;
      bytes_ += static_cast<int64_t>(kFrameHeaderSize + n);
      --removed_;
      return rc;
    }
  }
  // Removed past what the cursor gave (a reader that reads the head
  // beside it): the cursor starts at the head again.
  if (from_ahead)
    ahead_pop_front();
  else
    ahead_clear();
  return SFQ_OK;
}

int32_t QueueStore::clear() {
  tavro::MutexLock lock(&mu_);
  HeadPos next = {head_.generation, next_seq_, kSegHeaderSize, 0};
  int32_t rc = write_head(next, true);
  if (rc < 0) return rc;
  head_ = {head_.generation, next_seq_, kSegHeaderSize, 0};
  if (tail_fd_ >= 0) ::close(tail_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  tail_fd_ = read_fd_ = -1;
  for (const Seg &s : segs_) ::unlink(path_of(s.seq).c_str());
  segs_.clear();
  pending_.clear();
  dirty_ = false;
  peek_valid_ = false;
  ahead_clear();
  records_ = bytes_ = 0;
  full_ = false;
  return SFQ_OK;
}

bool QueueStore::room_on_disk(uint64_t frame) {
  if (opt_.min_free_bytes <= 0) return true;
  uint64_t now = mono_ms();
  if (free_est_ < 0 || now - free_checked_ms_ >= 1000 || free_est_ < opt_.min_free_bytes + (int64_t{8} << 20)) {
    struct statvfs vfs;
    if (::statvfs(dir_.c_str(), &vfs) != 0) return true;  // unknown: the write decides
    free_est_ = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    free_checked_ms_ = now;
  }
  if (free_est_ - static_cast<int64_t>(frame) < opt_.min_free_bytes) return false;
  free_est_ -= static_cast<int64_t>(frame);
  return true;
}

int32_t QueueStore::refuse(int32_t rc) {
  ++refused_;
  if (rc == SFQ_E_QUEUEFULL || rc == SFQ_E_DISKFULL) full_ = true;
  return rc;
}

void QueueStore::mark_dirty() {
  if (flush_queued_) return;
  flush_queued_ = true;
  flusher_enqueue(weak_from_this());
}

// Seals the tail segment with its trailer and starts the next one.
int32_t QueueStore::roll() {
  if (!segs_.empty() && !segs_.back().sealed) {
    Seg &t = segs_.back();
    // Grouped appends of the every policy wait in pending_ as well: the
    // segment is synced before it is sealed.
    if (opt_.sync == SyncPolicy::kBatched || !pending_.empty()) {
      int32_t rc = sync_locked();
      if (rc < 0) return rc;
    }
    if (tail_fd_ < 0) tail_fd_ = ::open(path_of(t.seq).c_str(), O_RDWR | O_CLOEXEC);
    if (tail_fd_ >= 0) {
      unsigned char tb[kTrailerSize];
      encode_trailer({t.records, t.data_end}, tb);
      // A trailer that does not get written costs a scan at the next open.
      if (!write_bytes(tail_fd_, t.data_end, tb, sizeof tb))
        (void)::ftruncate(tail_fd_, static_cast<off_t>(t.data_end));
      else if (opt_.sync != SyncPolicy::kOs)
        (void)::fdatasync(tail_fd_);
      ::close(tail_fd_);
      tail_fd_ = -1;
    }
    t.sealed = true;
  }
  uint64_t seq = next_seq_;
  std::string path = path_of(seq);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno_result(errno);
  unsigned char hdr[kSegHeaderSize];
  encode_seg_header(seq, hdr);
  if (!write_bytes(fd, 0, hdr, sizeof hdr) ||
      (opt_.sync != SyncPolicy::kOs && (::fdatasync(fd) != 0 || !sync_dir(dir_)))) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return errno_result(e);
  }
  next_seq_ = seq + 1;
  if (segs_.empty()) head_ = {head_.generation, seq, kSegHeaderSize, 0};
  segs_.push_back({seq, kSegHeaderSize, 0, false});
  tail_fd_ = fd;
  return SFQ_OK;
}

int32_t QueueStore::append(const void *record, uint32_t n, bool grouped) {
  return append_parts(record, n, nullptr, 0, grouped);
}

// One checksum pass over the record, one write from where its parts lie
// and, when the sync waits (batched, grouped), one copy into pending_ for
// writing again should that sync fail.
int32_t QueueStore::append_parts(const void *head, uint32_t head_n, const void *body,
                                 uint32_t body_n, bool grouped) {
  if (!head || head_n == 0 || (body_n > 0 && !body)) return SFQ_E_INVALIDARG;
  tavro::MutexLock lock(&mu_);
  if (body_n > kMaxFrameBytes || head_n > kMaxFrameBytes - body_n) return refuse(SFQ_E_TOOLARGE);
  const uint32_t n = head_n + body_n;
  if (n > opt_.max_record || n > kMaxFrameBytes) return refuse(SFQ_E_TOOLARGE);
  uint64_t frame = kFrameHeaderSize + uint64_t{n};
  if (opt_.max_bytes > 0 && bytes_ + static_cast<int64_t>(frame) > opt_.max_bytes)
    return refuse(SFQ_E_QUEUEFULL);
  if (!room_on_disk(frame)) return refuse(SFQ_E_DISKFULL);
  bool need_new = segs_.empty() || segs_.back().sealed ||
                  (segs_.back().data_end > kSegHeaderSize &&
                   segs_.back().data_end + frame > static_cast<uint64_t>(opt_.segment_bytes));
  if (need_new) {
    int32_t rc = roll();
    if (rc < 0) return refuse(rc);
  }
  Seg &t = segs_.back();
  if (tail_fd_ < 0) tail_fd_ = ::open(path_of(t.seq).c_str(), O_RDWR | O_CLOEXEC);
  if (tail_fd_ < 0) return refuse(errno_result(errno));
  unsigned char hdr[kFrameHeaderSize];
  encode_frame_header(head, head_n, body, body_n, hdr);
  // write_all moves through the vector it is given: each write has its own.
  auto frame_parts = [&](struct iovec (&iov)[3]) {
    iov[0] = {hdr, sizeof hdr};
    iov[1] = {const_cast<void *>(head), head_n};
    iov[2] = {const_cast<void *>(body), body_n};
    return body_n > 0 ? 3 : 2;
  };
  struct iovec iov[3];
  bool ok = write_all(tail_fd_, t.data_end, iov, frame_parts(iov));
  const bool deferred = opt_.sync == SyncPolicy::kBatched ||
                        (opt_.sync == SyncPolicy::kEvery && grouped);
  if (ok && opt_.sync == SyncPolicy::kEvery && !grouped && ::fdatasync(tail_fd_) != 0) {
    // The page may be gone with the failed sync: write the frame again.
    struct iovec again[3];
    ok = write_all(tail_fd_, t.data_end, again, frame_parts(again)) &&
         ::fdatasync(tail_fd_) == 0;
  }
  if (!ok) {
    int e = errno;
    // What is stored stays as it was: no partial frame is left behind.
    (void)::ftruncate(tail_fd_, static_cast<off_t>(t.data_end));
    free_est_ = -1;
    return refuse(errno_result(e));
  }
  if (deferred) {
    if (pending_.empty()) pending_off_ = t.data_end;
    pending_.append(reinterpret_cast<const char *>(hdr), sizeof hdr);
    pending_.append(static_cast<const char *>(head), head_n);
    if (body_n > 0) pending_.append(static_cast<const char *>(body), body_n);
    dirty_ = true;
    if (pending_.size() > kMaxPending) sync_locked();
    else if (opt_.sync == SyncPolicy::kBatched) mark_dirty();
  }
  t.data_end += frame;
  t.records += 1;
  ++records_;
  bytes_ += static_cast<int64_t>(frame);
  ++appended_;
  full_ = false;
  return SFQ_OK;
}

// The flusher's sync runs beside appends: the frames written so far are
// synced through a duplicate descriptor without the lock held. Should it
// fail, they are written again from memory and synced under the lock.
int32_t QueueStore::sync() {
  tavro::MutexLock lock(&mu_);
  flush_queued_ = false;
  if (!dirty_ || tail_fd_ < 0 || segs_.empty()) return sync_locked();
  int fd = ::dup(tail_fd_);
  if (fd < 0) return sync_locked();
  const uint64_t seq = segs_.back().seq, off = pending_off_;
  const size_t covered = pending_.size();
  mu_.Unlock();
  int r = ::fdatasync(fd);
  mu_.Lock();
  ::close(fd);
  if (segs_.empty() || segs_.back().seq != seq || pending_off_ != off || pending_.size() < covered)
    return sync_locked();  // the tail moved on meanwhile and was synced then
  if (r != 0) return sync_locked();
  pending_.erase(0, covered);
  pending_off_ += covered;
  dirty_ = !pending_.empty();
  if (dirty_) {
    mark_dirty();  // appended meanwhile: the next tick, with the head file
    return SFQ_OK;
  }
  return sync_locked();  // the head file, if it waits
}

bool QueueStore::begin_shared_sync(SyncMark *m) {
  tavro::MutexLock lock(&mu_);
  flush_queued_ = false;
  *m = SyncMark{};
  m->tail = dirty_ && tail_fd_ >= 0 && !segs_.empty();
  if (m->tail) {
    m->seq = segs_.back().seq;
    m->off = pending_off_;
    m->covered = pending_.size();
  }
  m->head = head_dirty_ && head_fd_ >= 0;
  m->head_gen = head_.generation;
  return dirty_ || head_dirty_;
}

int32_t QueueStore::end_shared_sync(const SyncMark &m, bool synced) {
  tavro::MutexLock lock(&mu_);
  if (!synced) return sync_locked();
  if (m.tail) {
    if (segs_.empty() || segs_.back().seq != m.seq || pending_off_ != m.off ||
        pending_.size() < m.covered)
      return sync_locked();  // the tail moved on meanwhile and was synced then
    pending_.erase(0, m.covered);
    pending_off_ += m.covered;
    dirty_ = !pending_.empty();
  } else if (dirty_) {
    return sync_locked();  // appended meanwhile with no tail noted
  }
  // A head written again since the mark waits for the next tick.
  if (m.head && head_.generation == m.head_gen) head_dirty_ = false;
  if (dirty_ || head_dirty_) mark_dirty();
  return SFQ_OK;
}

int32_t QueueStore::sync_locked() {
  int32_t rc = SFQ_OK;
  if (dirty_ && tail_fd_ >= 0) {
    if (::fdatasync(tail_fd_) != 0) {
      // Never trust a retried sync: write what it covered again first.
      bool ok = write_bytes(tail_fd_, pending_off_, pending_.data(), pending_.size()) &&
                ::fdatasync(tail_fd_) == 0;
      if (!ok) {
        log_line(dir_, "sync failed (%s); retried at the next tick", std::strerror(errno));
        mark_dirty();
        return SFQ_E_IO;
      }
    }
  }
  pending_.clear();
  dirty_ = false;
  if (head_dirty_ && head_fd_ >= 0) {
    if (::fdatasync(head_fd_) != 0) {
      unsigned char slot[kHeadSlotSize];
      encode_head(head_, slot);
      uint64_t off = (head_.generation & 1) * kHeadSlotStride;
      if (!write_bytes(head_fd_, off, slot, sizeof slot) || ::fdatasync(head_fd_) != 0) {
        mark_dirty();
        rc = SFQ_E_IO;
      }
    }
  }
  if (rc == SFQ_OK) head_dirty_ = false;
  return rc;
}

void QueueStore::set_limits(uint32_t max_record, int64_t max_bytes) {
  tavro::MutexLock lock(&mu_);
  opt_.max_record = max_record;
  opt_.max_bytes = max_bytes;
}

QueueFigures QueueStore::figures() {
  tavro::MutexLock lock(&mu_);
  QueueFigures f;
  uint64_t now = mono_ms();
  if (now - rate_ms_ >= 1000) {
    double secs = static_cast<double>(now - rate_ms_) / 1000.0;
    append_rate_ = static_cast<double>(appended_ - rate_appended_) / secs;
    remove_rate_ = static_cast<double>(removed_ - rate_removed_) / secs;
    rate_ms_ = now;
    rate_appended_ = appended_;
    rate_removed_ = removed_;
  }
  f.records = std::max<int64_t>(0, records_);
  f.bytes = std::max<int64_t>(0, bytes_);
  f.refused = refused_;
  f.damaged = damaged_;
  f.appended = appended_;
  f.removed = removed_;
  f.segments = static_cast<int64_t>(segs_.size());
  f.unsynced = dirty_ || head_dirty_;
  f.max_bytes = opt_.max_bytes;
  f.append_rate = append_rate_;
  f.remove_rate = remove_rate_;
  f.fill = opt_.max_bytes > 0 ? static_cast<double>(f.bytes) / static_cast<double>(opt_.max_bytes) : 0;
  if (full_) f.mode = 2;
  else if (opt_.max_bytes > 0 && f.fill * 100.0 >= opt_.warn_percent) f.mode = 1;
  else f.mode = 0;
  return f;
}

}  // namespace sfq
