// The on-disk layout of a store queue: segment header, record frames,
// segment trailer and head slots. All integers little-endian.
//
//   segment "<seq, 20 digits>.seg":  header | frame* | [trailer]
//   header  (16):  "SFQS" | version u32 | seq u64
//   frame   (12+n): "SFQR" | n u32 | crc32c(n, bytes) u32 | bytes
//   trailer (24):  "SFQT" | records u32 | data end u64 | 0 u32 | crc32c
//   head file: two 40-byte slots at 0 and 512:
//                 "SFQH" | version u32 | generation u64 | seq u64 |
//                 offset u64 | index u32 | crc32c
#ifndef SFQUEUE_QUEUE_FORMAT_H
#define SFQUEUE_QUEUE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sfq {

inline constexpr uint32_t kSegMagic = 0x53514653u;    // "SFQS"
inline constexpr uint32_t kFrameMagic = 0x52514653u;  // "SFQR"
inline constexpr uint32_t kTrailMagic = 0x54514653u;  // "SFQT"
inline constexpr uint32_t kHeadMagic = 0x48514653u;   // "SFQH"
inline constexpr uint32_t kFormatVersion = 1;

inline constexpr size_t kSegHeaderSize = 16;
inline constexpr size_t kFrameHeaderSize = 12;
inline constexpr size_t kTrailerSize = 24;
inline constexpr size_t kHeadSlotSize = 40;
inline constexpr size_t kHeadSlotStride = 512;  // one slot per sector
// No frame is ever longer than this, whatever the queue's own limit.
inline constexpr uint32_t kMaxFrameBytes = 64u << 20;

struct HeadPos {
  uint64_t generation = 0;
  uint64_t seq = 0;     // segment of the oldest unremoved record
  uint64_t offset = 0;  // its frame's offset in that segment
  uint32_t index = 0;   // records removed before it in that segment
};

struct Trailer {
  uint32_t records = 0;
  uint64_t data_end = 0;  // where the frames end (the trailer's offset)
};

void encode_seg_header(uint64_t seq, unsigned char out[kSegHeaderSize]);
bool decode_seg_header(const unsigned char in[kSegHeaderSize], uint64_t *seq);

void encode_frame_header(const void *bytes, uint32_t n, unsigned char out[kFrameHeaderSize]);
// The header of the frame of head (head_n bytes) followed by body (body_n):
// the same bytes on disk as encode_frame_header over the two joined, with
// the checksum computed in one pass over both where they lie.
void encode_frame_header(const void *head, uint32_t head_n, const void *body, uint32_t body_n,
                         unsigned char out[kFrameHeaderSize]);
// True when the header is plausible (magic, length within max); *n, *crc
// receive its fields. The bytes still have to be checked against *crc.
bool decode_frame_header(const unsigned char in[kFrameHeaderSize], uint32_t max, uint32_t *n,
                         uint32_t *crc);
// The frame checksum: over the length field, then the bytes.
uint32_t frame_crc_start(uint32_t n);

void encode_trailer(const Trailer &t, unsigned char out[kTrailerSize]);
bool decode_trailer(const unsigned char in[kTrailerSize], Trailer *t);

void encode_head(const HeadPos &h, unsigned char out[kHeadSlotSize]);
bool decode_head(const unsigned char in[kHeadSlotSize], HeadPos *h);

// Reads exactly n bytes at off (pread, retried after a short read or an
// interruption); false at the end of the file or on an error.
bool read_all(int fd, uint64_t off, void *buf, size_t n);

std::string segment_name(uint64_t seq);
// True for "<20 digits>.seg"; *seq receives the number.
bool parse_segment_name(const std::string &name, uint64_t *seq);

}  // namespace sfq

#endif
