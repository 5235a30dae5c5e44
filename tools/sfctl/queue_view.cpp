// The queue layout is the queue server's (platform/sfqueue/queue_format.h);
// this reader follows the same rules as the server's open (older segments
// are counted by their trailer, the newest by walking its frames) but only
// reads.
#include "tools/sfctl/queue_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sfqueue/crc32c.h"
#include "platform/sfqueue/queue_format.h"

namespace {

using sfq::kFrameHeaderSize;
using sfq::kSegHeaderSize;

// True when a whole frame that checks starts at off and ends by end; its
// first bytes go to prefix (kRecordPrefix bytes at most), all of them to
// whole when it is given.
bool frameAt(int fd, uint64_t off, uint64_t end, uint32_t *n, char *prefix,
             std::string *whole = nullptr) {
  unsigned char hdr[kFrameHeaderSize];
  uint32_t crc = 0;
  if (off + kFrameHeaderSize > end || !sfq::read_all(fd, off, hdr, sizeof hdr)) return false;
  if (!sfq::decode_frame_header(hdr, sfq::kMaxFrameBytes, n, &crc)) return false;
  if (off + kFrameHeaderSize + *n > end) return false;
  uint64_t pos = off + kFrameHeaderSize;
  uint32_t c = sfq::frame_crc_start(*n);
  char buf[16384];
  if (whole != nullptr) whole->clear();
  for (uint32_t done = 0; done < *n;) {
    uint32_t k = std::min<uint32_t>(*n - done, sizeof buf);
    if (!sfq::read_all(fd, pos, buf, k)) return false;
    if (prefix != nullptr && done < kRecordPrefix)
      std::memcpy(prefix + done, buf, std::min<uint32_t>(k, kRecordPrefix - done));
    if (whole != nullptr) whole->append(buf, k);
    c = sfq::crc32c(c, buf, k);
    pos += k;
    done += k;
  }
  return c == crc;
}

// Where a walk of frames stopped short of the file's end: true when what
// follows is damage, false when it is a frame still being appended (its
// header not whole yet, or its length past the end of the file).
bool damagedAt(int fd, uint64_t off, uint64_t size) {
  unsigned char hdr[kFrameHeaderSize];
  uint32_t n = 0, crc = 0;
  if (off + kFrameHeaderSize > size || !sfq::read_all(fd, off, hdr, sizeof hdr)) return false;
  if (!sfq::decode_frame_header(hdr, sfq::kMaxFrameBytes, &n, &crc)) return true;
  return off + kFrameHeaderSize + n <= size;
}

std::string pathOf(const std::string &dir, uint64_t seq) {
  return dir + "/" + sfq::segment_name(seq);
}

bool loadHead(const std::string &dir, sfq::HeadPos *h) {
  int fd = ::open((dir + "/head").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  for (size_t slot = 0; slot < 2; ++slot) {
    unsigned char buf[sfq::kHeadSlotSize];
    sfq::HeadPos cand;
    if (!sfq::read_all(fd, slot * sfq::kHeadSlotStride, buf, sizeof buf)) continue;
    if (!sfq::decode_head(buf, &cand)) continue;
    if (!found || cand.generation > h->generation) *h = cand;
    found = true;
  }
  ::close(fd);
  return found;
}

// Reads one segment's extent; false when it cannot be read at all.
bool loadSegment(const std::string &dir, uint64_t seq, const sfq::HeadPos &head,
                 QueueSegment *seg) {
  int fd = ::open(pathOf(dir, seq).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char hdr[kSegHeaderSize];
  uint64_t hseq = 0;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kSegHeaderSize ||
      !sfq::read_all(fd, 0, hdr, sizeof hdr) || !sfq::decode_seg_header(hdr, &hseq) || hseq != seq) {
    ::close(fd);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char tb[sfq::kTrailerSize];
  sfq::Trailer t;
  if (size >= kSegHeaderSize + sfq::kTrailerSize &&
      sfq::read_all(fd, size - sfq::kTrailerSize, tb, sizeof tb) && sfq::decode_trailer(tb, &t) &&
      t.data_end == size - sfq::kTrailerSize) {
    *seg = {seq, t.data_end, t.records, 0};
    ::close(fd);
    return true;
  }
  // No valid trailer: count the frames that check, up to the first that does not.
  bool fromHead = head.seq == seq && head.offset >= kSegHeaderSize && head.offset <= size;
  uint64_t off = fromHead ? head.offset : kSegHeaderSize;
  uint32_t found = fromHead ? head.index : 0;
  uint32_t n = 0;
  while (frameAt(fd, off, size, &n, nullptr)) {
    off += kFrameHeaderSize + n;
    ++found;
  }
  uint64_t damaged = off < size && damagedAt(fd, off, size) ? size - off : 0;
  ::close(fd);
  *seg = {seq, off, found, damaged};
  return true;
}

bool isDirectory(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool openQueueView(const std::string &dir, QueueView *view, std::string *error) {
  *view = QueueView{};
  if (!isDirectory(dir)) {
    *error = dir + ": not a store queue (no such directory)";
    return false;
  }
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *error = dir + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::vector<uint64_t> seqs;
  bool foreign = false;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    uint64_t seq;
    if (sfq::parse_segment_name(name, &seq)) seqs.push_back(seq);
    else if (name != "." && name != ".." && name != "head" && name.find(".seg") == std::string::npos)
      foreign = true;
  }
  ::closedir(d);
  sfq::HeadPos head;
  view->headFound = loadHead(dir, &head);
  if (foreign && seqs.empty() && !view->headFound) {
    *error = dir + ": not a store queue (no head, no segments)";
    return false;
  }
  std::sort(seqs.begin(), seqs.end());
  if (view->headFound) {
    // Segments behind the head were about to be deleted: not part of the queue.
    seqs.erase(seqs.begin(), std::lower_bound(seqs.begin(), seqs.end(), head.seq));
  } else {
    head = sfq::HeadPos{};
    head.seq = seqs.empty() ? 0 : seqs.front();
  }
  if (head.offset < kSegHeaderSize) head.offset = kSegHeaderSize;
  for (size_t i = 0; i < seqs.size(); ++i) {
    QueueSegment s;
    if (loadSegment(dir, seqs[i], head, &s)) view->segments.push_back(s);
    else ++view->damaged;
  }
  if (!view->segments.empty() &&
      (view->segments.front().seq != head.seq || head.offset > view->segments.front().dataEnd)) {
    head.seq = view->segments.front().seq;
    head.offset = kSegHeaderSize;
    head.index = 0;
  }
  view->headSeq = head.seq;
  view->headOffset = head.offset;
  view->headIndex = head.index;
  for (const QueueSegment &s : view->segments) {
    bool first = s.seq == head.seq;
    uint64_t start = first ? head.offset : kSegHeaderSize;
    view->bytes += static_cast<int64_t>(s.dataEnd - std::min(start, s.dataEnd));
    view->records += static_cast<int64_t>(s.records) -
                     (first ? std::min<int64_t>(head.index, s.records) : 0);
    view->damagedTailBytes += static_cast<int64_t>(s.damagedTail);
  }
  return true;
}

namespace {

// The walk both visits share: the records from the first-th (0: the
// oldest) on, at most max of them; with whole, each record's bytes are
// read into it before visit runs.
void walkRecords(const std::string &dir, const QueueView &view, int64_t first, int64_t max,
                 std::string *whole, const RecordVisitor &visit, int64_t *skipped) {
  *skipped = 0;
  int64_t seen = 0, visited = 0;
  for (const QueueSegment &s : view.segments) {
    if (visited >= max) return;
    int fd = ::open(pathOf(dir, s.seq).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++*skipped;
      continue;
    }
    uint64_t off = s.seq == view.headSeq ? view.headOffset : kSegHeaderSize;
    bool go = true;
    while (go && visited < max && off < s.dataEnd) {
      char prefix[kRecordPrefix] = {0};
      uint32_t n = 0;
      if (!frameAt(fd, off, s.dataEnd, &n, prefix, seen >= first ? whole : nullptr)) {
        ++*skipped;
        break;
      }
      if (seen++ >= first) {
        ++visited;
        go = visit(prefix, n);
      }
      off += kFrameHeaderSize + n;
    }
    ::close(fd);
    if (!go) return;
  }
}

}  // namespace

void visitQueueRecords(const std::string &dir, const QueueView &view, int64_t max,
                       const RecordVisitor &visit, int64_t *skipped) {
  walkRecords(dir, view, 0, max, nullptr, visit, skipped);
}

void visitWholeRecords(const std::string &dir, const QueueView &view, int64_t first,
                       int64_t max, const WholeRecordVisitor &visit, int64_t *skipped) {
  std::string record;
  walkRecords(dir, view, first, max, &record,
              [&](const char *, uint32_t) { return visit(record); }, skipped);
}
