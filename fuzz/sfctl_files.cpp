// Fuzz target for what sfctl reads from disk, with its own readers (it
// never opens a queue through the queue server): the first byte picks a
// scan, unsol or store list file, or a store queue directory (a head file
// and up to three segments, as fuzz_sfqueue_open builds them); the rest is
// the file content. Reading must never crash, and what it reports must
// hold the bounds that its printing relies on.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/scratch_dir.h"
#include "lists/list_file_format.h"
#include "platform/sfqueue/queue_format.h"
#include "tools/sfctl/commands.h"
#include "tools/sfctl/output.h"
#include "tools/sfctl/queue_view.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string root() { return ScratchDir("fuzz-sfctl"); }

void put(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void listFile(int kind, const std::string &bytes) {
  std::string path = root() + "/list";
  put(path, bytes);
  Item file = readListFile(kind, path);
  check(file["exists"].get<bool>());
  check(file["entries"].size() <= kMaxListFileEntries);
  for (const Item &e : file["entries"]) check(itemWords(e).find('\n') == std::string::npos);
}

void queueDir(uint8_t shape, const std::string &rest) {
  std::string dir = root() + "/q";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  size_t segs = 1 + shape % 3;
  bool headers = shape & 4;
  size_t piece = rest.size() / (segs + 1);
  put(dir + "/head", rest.substr(0, piece));
  for (size_t i = 0; i < segs; ++i) {
    std::string body = rest.substr(piece * (i + 1), i + 1 == segs ? std::string::npos : piece);
    if (headers) {
      unsigned char h[sfq::kSegHeaderSize];
      sfq::encode_seg_header(i + 1, h);
      body = std::string(reinterpret_cast<char *>(h), sizeof h) + body;
    }
    put(dir + "/" + sfq::segment_name(i + 1), body);
  }
  QueueView view;
  std::string error;
  if (!openQueueView(dir, &view, &error)) return;
  check(view.bytes >= 0 && view.damaged >= 0 && view.damagedTailBytes >= 0);
  int64_t skipped = 0, seen = 0;
  visitQueueRecords(dir, view, 100000, [&](const char *, uint32_t length) {
    check(length <= sfq::kMaxFrameBytes);
    ++seen;
    return true;
  }, &skipped);
  check(skipped >= 0 && seen <= 100000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  int kind = data[0] & 3;
  if (kind < 3) listFile(kind, rest);
  else queueDir(static_cast<uint8_t>(data[0] >> 2), rest);
  return 0;
}
