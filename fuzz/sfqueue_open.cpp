// Fuzzes queue recovery: the input becomes a queue directory's head file
// and segment files; the queue is opened and drained, through the
// read-ahead cursor too. Opening must never crash, every record it returns
// must be a whole frame of the input whose checksum holds, and the cursor
// must give the records the head gives, in the same order.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/queue_format.h"
#include "platform/sfqueue/sfqueue.h"
#include "fuzz/scratch_dir.h"

namespace {

std::string root() {
  static const std::string dir = [] {
    ::setenv("TAVRO_QUEUE_SYNC", "os", 1);
    ::setenv("TAVRO_QUEUE_MIN_FREE_MB", "0", 1);
    return ScratchDir("fuzz-sfqueue");
  }();
  return dir;
}

void put(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Aborts unless the record is a whole frame of the input whose checksum holds.
void check_frame(const std::string &all, const char *record, int32_t len) {
  unsigned char hdr[sfq::kFrameHeaderSize];
  sfq::encode_frame_header(record, static_cast<uint32_t>(len), hdr);
  std::string frame(reinterpret_cast<char *>(hdr), sizeof hdr);
  frame.append(record, static_cast<size_t>(len));
  if (all.find(frame) == std::string::npos) {
    std::fprintf(stderr, "returned a record of %d bytes that is no checked frame\n", len);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static int round = 0;
  std::string dir = root() + "/q" + std::to_string(round++ % 4);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  size_t segs = 1 + data[0] % 3;
  bool headers = data[1] & 1;  // most inputs get valid segment headers to reach the frames
  std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
  size_t piece = rest.size() / (segs + 1);
  put(dir + "/head", rest.substr(0, piece));
  std::string all;
  for (size_t i = 0; i < segs; ++i) {
    std::string body = rest.substr(piece * (i + 1), i + 1 == segs ? std::string::npos : piece);
    if (headers) {
      unsigned char h[sfq::kSegHeaderSize];
      sfq::encode_seg_header(i + 1, h);
      body = std::string(reinterpret_cast<char *>(h), sizeof h) + body;
    }
    all += body;
    put(dir + "/" + sfq::segment_name(i + 1), body);
  }

  void *r = nullptr;
  sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r);
  std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(r));
  if (reader->Initialize("f", dir, 1 << 20, 1 << 20, 0, "", "", "", 0) < 0) return 0;
  // Drained through the read-ahead cursor with a window of 0 (the head
  // alone) to 7 records: each record the cursor gives is a checked frame,
  // and the head, when it is removed, is the oldest record the cursor gave.
  size_t window = (data[1] >> 1) % 8;
  std::vector<char> buf(1 << 20);
  std::deque<std::string> held;
  for (int i = 0; i < 100000; ++i) {
    int32_t len = 0;
    if (held.size() < window) {
      if (reader->ReadNext(static_cast<int32_t>(buf.size()), buf.data(), &len) < 0) break;
      if (len > 0) {
        check_frame(all, buf.data(), len);
        held.emplace_back(buf.data(), static_cast<size_t>(len));
        continue;
      }
      if (held.empty()) break;
    }
    if (reader->Read(static_cast<int32_t>(buf.size()), buf.data(), &len) < 0 || len == 0) break;
    check_frame(all, buf.data(), len);
    if (!held.empty()) {
      if (held.front() != std::string(buf.data(), static_cast<size_t>(len))) {
        std::fprintf(stderr, "the head is not the oldest record the cursor gave\n");
        std::abort();
      }
      held.pop_front();
    }
    if (reader->Remove() < 0) break;
  }
  return 0;
}
