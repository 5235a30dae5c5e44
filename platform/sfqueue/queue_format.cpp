// The byte layout of store queue files: segment headers, frames,
// trailers and head slots.
#include "platform/sfqueue/queue_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sfqueue/crc32c.h"

namespace sfq {
namespace {

// Turns the store's headers, trailers and head slots into little-endian bytes and back, whatever
// the byte order of the machine. Encoders fill a caller's fixed-size buffer and do no I/O;
// decoders report a bad magic or checksum by returning false, which the store uses to skip, scan
// or set aside. Frames, trailers and head slots carry a CRC-32C, while a segment header has only
// its magic and version. Segment names and the exact-length read used in recovery are here too.
void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char *p) {
  // The top byte is widened to unsigned first: as an int, a value of 0x80 or more shifted by 24
  // would reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const unsigned char *p) {
  return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

}  // namespace

void encode_seg_header(uint64_t seq, unsigned char out[kSegHeaderSize]) {
  put32(out, kSegMagic);
  put32(out + 4, kFormatVersion);
  put64(out + 8, seq);
}

bool decode_seg_header(const unsigned char in[kSegHeaderSize], uint64_t *seq) {
  if (get32(in) != kSegMagic || get32(in + 4) != kFormatVersion) return false;
  *seq = get64(in + 8);
  return true;
}

// Seeding the checksum with the length means a damaged length field fails the check even if the
// bytes are intact.
uint32_t frame_crc_start(uint32_t n) {
  unsigned char len[4];
  put32(len, n);
  return crc32c(0, len, 4);
}

void encode_frame_header(const void *bytes, uint32_t n, unsigned char out[kFrameHeaderSize]) {
  encode_frame_header(bytes, n, nullptr, 0, out);
}

void encode_frame_header(const void *head, uint32_t head_n, const void *body, uint32_t body_n,
                         unsigned char out[kFrameHeaderSize]) {
  // The sum must not wrap; append_parts bounds both lengths before it calls this.
  const uint32_t n = head_n + body_n;
  uint32_t crc = crc32c(frame_crc_start(n), head, head_n);
  if (body_n > 0) crc = crc32c(crc, body, body_n);
  put32(out, kFrameMagic);
  put32(out + 4, n);
  put32(out + 8, crc);
}

bool decode_frame_header(const unsigned char in[kFrameHeaderSize], uint32_t max, uint32_t *n,
                         uint32_t *crc) {
  if (get32(in) != kFrameMagic) return false;
  *n = get32(in + 4);
  *crc = get32(in + 8);
  // A zero length is refused, so a frame always holds at least one byte. *n and *crc are already
  // set when the length is refused.
  return *n > 0 && *n <= max && *n <= kMaxFrameBytes;
}

void encode_trailer(const Trailer &t, unsigned char out[kTrailerSize]) {
  put32(out, kTrailMagic);
  put32(out + 4, t.records);
  put64(out + 8, t.data_end);
  put32(out + 16, 0);
  // The checksum covers the 20 bytes before it, so it must be written last.
  put32(out + 20, crc32c(0, out, 20));
}

bool decode_trailer(const unsigned char in[kTrailerSize], Trailer *t) {
  if (get32(in) != kTrailMagic || get32(in + 20) != crc32c(0, in, 20)) return false;
  t->records = get32(in + 4);
  t->data_end = get64(in + 8);
  return true;
}

void encode_head(const HeadPos &h, unsigned char out[kHeadSlotSize]) {
  put32(out, kHeadMagic);
  put32(out + 4, kFormatVersion);
  put64(out + 8, h.generation);
  put64(out + 16, h.seq);
  put64(out + 24, h.offset);
  put32(out + 32, h.index);
  put32(out + 36, crc32c(0, out, 36));
}

bool decode_head(const unsigned char in[kHeadSlotSize], HeadPos *h) {
  if (get32(in) != kHeadMagic || get32(in + 4) != kFormatVersion) return false;
  // A half-written slot fails here, and load_head then falls back on the other slot.
  if (get32(in + 36) != crc32c(0, in, 36)) return false;
  h->generation = get64(in + 8);
  h->seq = get64(in + 16);
  h->offset = get64(in + 24);
  h->index = get32(in + 32);
  return true;
}

std::string segment_name(uint64_t seq) {
  char buf[32];
  // Zero padding to 20 digits, the width of the largest uint64_t, makes name order equal number
  // order: 7 gives 19 zeros, then "7.seg".
  std::snprintf(buf, sizeof buf, "%020llu.seg", static_cast<unsigned long long>(seq));
  return buf;
}

bool parse_segment_name(const std::string &name, uint64_t *seq) {
  if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) return false;
  uint64_t v = 0;
  for (int i = 0; i < 20; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next < v) return false;
    v = next;
  }
  *seq = v;
  return true;
}

bool read_all(int fd, uint64_t off, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes came; buf may then be partly filled.
    if (r <= 0) return false;
    p += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace sfq
