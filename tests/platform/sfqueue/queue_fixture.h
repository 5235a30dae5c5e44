// Shared by the queue server tests: a temporary directory, the three
// objects of one queue, and a capture of the queue server's log lines.
#ifndef TESTS_PLATFORM_SFQUEUE_QUEUE_FIXTURE_H
#define TESTS_PLATFORM_SFQUEUE_QUEUE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/sfqueue.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace sfqtest {

struct Queue {
  std::unique_ptr<sfq::ISFQueueAdmin> admin;
  std::unique_ptr<sfq::ISFQueueReader> reader;
  std::unique_ptr<sfq::ISFQueueWriter> writer;

  // Opens the queue at dir; max_mb as the maximum queue file size.
  int32_t open(const std::string &dir, int32_t max_mb = 0) {
    void *a = nullptr, *r = nullptr, *w = nullptr;
    if (sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueAdmin, sfq::IID_ISFQueueAdmin, &a) < 0 ||
        sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r) < 0 ||
        sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w) < 0)
      return sfq::SFQ_E_FAIL;
    admin.reset(static_cast<sfq::ISFQueueAdmin *>(a));
    reader.reset(static_cast<sfq::ISFQueueReader *>(r));
    writer.reset(static_cast<sfq::ISFQueueWriter *>(w));
    std::string name = std::filesystem::path(dir).filename().string();
    const int32_t max = sfq::kDefaultMaxRecord;
    int32_t rc = admin->Initialize(name, dir, max, max, max_mb, "", "", "", 0);
    if (rc >= 0) rc = reader->Initialize(name, dir, max, max, max_mb, "", "", "", 0);
    if (rc >= 0) rc = writer->Initialize(name, dir, max, max, max_mb, "", "", "", 0);
    return rc;
  }
  void close() {
    admin.reset();
    reader.reset();
    writer.reset();
  }
  int32_t append(const std::string &s) {
    return writer->Append(s.data(), static_cast<int32_t>(s.size()));
  }
  // The oldest record, "" when empty; rc receives the result.
  std::string peek(int32_t *rc = nullptr) {
    std::string buf(1 << 20, '\0');
    int32_t len = -1;
    int32_t r = reader->Read(static_cast<int32_t>(buf.size()), buf.data(), &len);
    if (rc) *rc = r;
    if (r < 0 || len <= 0) return "";
    buf.resize(static_cast<size_t>(len));
    return buf;
  }
  // Every record, oldest first, taken out of the queue.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (int i = 0; i < 1000000; ++i) {
      std::string r = peek();
      if (r.empty()) break;
      out.push_back(r);
      if (reader->Remove() < 0) break;
    }
    return out;
  }
  // Every record, oldest first, as a sender with `window` records in
  // flight takes them: read ahead with the cursor until `window` are
  // held, then the oldest removed. 0: drain().
  std::vector<std::string> drain_ahead(size_t window) {
    if (window == 0) return drain();
    std::vector<std::string> out;
    std::string buf(1 << 20, '\0');
    size_t held = 0;
    for (int i = 0; i < 1000000; ++i) {
      int32_t len = 0;
      if (held < window && reader->ReadNext(static_cast<int32_t>(buf.size()), buf.data(), &len) >= 0 &&
          len > 0) {
        out.emplace_back(buf.data(), static_cast<size_t>(len));
        ++held;
        continue;
      }
      if (held == 0 || reader->Remove() < 0) break;
      --held;
    }
    return out;
  }
  // The next record of the cursor, "" when it has given them all.
  std::string next(int32_t *rc = nullptr) {
    std::string buf(1 << 20, '\0');
    int32_t len = -1;
    int32_t r = reader->ReadNext(static_cast<int32_t>(buf.size()), buf.data(), &len);
    if (rc) *rc = r;
    if (r < 0 || len <= 0) return "";
    buf.resize(static_cast<size_t>(len));
    return buf;
  }
  int32_t count() {
    int32_t n = -1;
    admin->RecordCount(&n);
    return n;
  }
  int32_t damaged() {
    int32_t n = -1;
    admin->DamagedCount(&n);
    return n;
  }
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    root_ = tmp_.Path();
    dir_ = root_ + "/TAVRO_STORE_NODE1.SVC";
    env_.Set("TAVRO_QUEUE_SEGMENT_KB", "64");
    env_.Set("TAVRO_QUEUE_MIN_FREE_MB", "0");
    env_.Set("TAVRO_QUEUE_SYNC", "batched");
    log_.Clear();
  }
  // A line of the queue server's own holds part.
  bool logged(const std::string &part) const {
    for (const std::string &l : log_.Texts("", "SFQUEUE"))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> segments() const {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".seg") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The folder goes and the environment comes back when the test ends.
  ScopedEnv env_;
  TempDir tmp_{"sfqueue-test"};
  std::string root_;
  std::string dir_;
  LogCapture log_;
};

// A record whose bytes tell its number and check its own contents.
inline std::string make_record(uint32_t seq, size_t size) {
  std::string r(size < 8 ? 8 : size, '\0');
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>((seq * 31u + i * 7u) & 0xff);
  for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>(seq >> (8 * i));
  return r;
}

}  // namespace sfqtest

#endif
