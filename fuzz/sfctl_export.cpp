// Fuzz target for sfctl export over damaged queues: the input is cut into
// records (a two-byte length, then the bytes), most of them given a
// message header that claims a GET or UNS reply of their true size so that
// the reply decoder gets past the header; they are written as frames that
// check into two segments, and then damaged as the first byte says (a byte
// changed, the newest segment cut short, a segment's header broken).
// Reading and exporting must never crash, and every line must be one
// object of valid JSON.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "platform/sfqueue/queue_format.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "queues/stored_record.h"
#include "tools/sfctl/queue_view.h"
#include "tools/sfctl/record_export.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string root() { return ScratchDir("fuzz-sfctl-export"); }

// Records from the input: a length (two bytes), then that many bytes. A
// record of flags bit 0 gets the header of a reply of its size.
std::vector<std::string> recordsOf(const uint8_t *p, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 3 <= n && out.size() < 64) {
    uint8_t flags = p[at];
    size_t len = static_cast<size_t>(p[at + 1]) | static_cast<size_t>(p[at + 2]) << 8;
    at += 3;
    if (len > n - at) len = n - at;
    std::string rec(reinterpret_cast<const char *>(p + at), len);
    at += len;
    if ((flags & 1) && rec.size() >= kStoredRecordTimeSize + TAVRO_HDR_SIZE) {
      char *m = &rec[kStoredRecordTimeSize];
      tavro::wr16(m + TAVRO_OFF_SIG, TAVRO_MSG_SIG);
      tavro::wr32(m + TAVRO_OFF_SIZE, static_cast<uint32_t>(rec.size() - kStoredRecordTimeSize));
      tavro::wr32(m + TAVRO_OFF_MSGTYPE, TAVRO_MT_REPLY);
      tavro::wr32(m + TAVRO_OFF_TRANSTYPE, (flags & 2) ? TAVRO_TT_UNS : TAVRO_TT_GET);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::string segment(uint64_t seq, const std::vector<std::string> &records) {
  unsigned char h[sfq::kSegHeaderSize];
  sfq::encode_seg_header(seq, h);
  std::string out(reinterpret_cast<char *>(h), sizeof h);
  for (const std::string &r : records) {
    unsigned char f[sfq::kFrameHeaderSize];
    sfq::encode_frame_header(r.data(), static_cast<uint32_t>(r.size()), f);
    out.append(reinterpret_cast<char *>(f), sizeof f);
    out += r;
  }
  return out;
}

void put(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void checkLine(const Item &item) {
  std::string line = exportLine(item);
  check(line.find('\n') == std::string::npos);
  nlohmann::json back = nlohmann::json::parse(line, nullptr, false);
  check(!back.is_discarded() && back.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  // The input in a buffer of exactly its size, so that a read past its end
  // is caught.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  std::memcpy(input.get(), data, size);
  uint8_t damage = input[0];
  uint16_t where = static_cast<uint16_t>(input[1] | input[2] << 8);
  std::vector<std::string> records = recordsOf(input.get() + 3, size - 3);

  // Each record alone, as export decodes it.
  for (size_t i = 0; i < records.size(); ++i)
    checkLine(exportRecordItem(static_cast<int64_t>(i + 1), records[i]));

  std::string dir = root() + "/q";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  size_t half = records.size() / 2;
  std::string older = segment(1, {records.begin(), records.begin() + static_cast<long>(half)});
  std::string newer = segment(2, {records.begin() + static_cast<long>(half), records.end()});
  std::string &hit = (damage & 4) ? older : newer;
  switch (damage & 3) {
    case 1: hit[where % hit.size()] ^= static_cast<char>(1 + (damage >> 3)); break;
    case 2: hit.resize(where % hit.size()); break;
    case 3: hit[where % sfq::kSegHeaderSize] ^= 0x55; break;
    default: break;
  }
  put(dir + "/" + sfq::segment_name(1), older);
  put(dir + "/" + sfq::segment_name(2), newer);

  QueueView view;
  std::string error;
  if (!openQueueView(dir, &view, &error)) return 0;
  int64_t skipped = 0, seen = 0;
  visitWholeRecords(dir, view, damage >> 6, 1000, [&](const std::string &record) {
    check(record.size() <= sfq::kMaxFrameBytes);
    checkLine(exportRecordItem(++seen, record));
    return true;
  }, &skipped);
  check(skipped >= 0 && seen <= static_cast<int64_t>(records.size()));
  return 0;
}
