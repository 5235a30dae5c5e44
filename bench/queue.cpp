// Store queue benchmarks, each against a baseline measured in the same run:
//   append and remove of 300 B and 16 KiB records under each sync policy,
//   beside raw write + fdatasync with the same grouping (goal >= 0.8 of raw
//   when batched); opening a 1 GiB queue (goal < 1 s, memory independent
//   of length); resident memory of 15000 open, empty queues.
// Data lives under a temporary directory removed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sfqueue/sfqueue.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each timed loop tests this limit before a step, so the last step may run past it; the rates
// therefore divide by the time really elapsed, not by this constant.
constexpr double kRunSeconds = 1.0;
// Used for the raw file's batched policy: with a run of one second, the raw loop syncs about four
// times.
constexpr int kBatchMs = 200;

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Resident memory in KiB. The six characters of the prefix are skipped, then atol passes over the
// blanks and stops at the unit after the digits. A status file without that line gives 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Both ends of one queue directory, opened together. A failed open ends the process, so the
// benchmarks use the two pointers without checking them. Members are destroyed in reverse order,
// the writer before the reader.
struct Queue {
  std::unique_ptr<sfq::ISFQueueReader> reader;
  std::unique_ptr<sfq::ISFQueueWriter> writer;
  explicit Queue(const std::string &dir) {
    void *r = nullptr, *w = nullptr;
    sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r);
    sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w);
    reader.reset(static_cast<sfq::ISFQueueReader *>(r));
    writer.reset(static_cast<sfq::ISFQueueWriter *>(w));
    const int32_t max = sfq::kDefaultMaxRecord;
    // A negative result means failure. The writer is not initialized when the reader has already
    // failed.
    if (reader->Initialize("bench", dir, max, max, 0, "", "", "", 0) < 0 ||
        writer->Initialize("bench", dir, max, max, 0, "", "", "", 0) < 0) {
      std::fprintf(stderr, "queue %s could not be opened\n", dir.c_str());
      std::exit(1);
    }
  }
};

// Records per second of raw appends to one file with the policy's syncs.
// With head_only, each step reads a record of the given size from a data
// file and writes a 40-byte head slot, as a read and remove do.
double raw_rate(const std::string &path, size_t size, const char *policy, bool head_only,
                const std::string &data_path = "") {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Stays -1 in append mode, which is what the close at the end tests.
  int data_fd = head_only ? ::open(data_path.c_str(), O_RDONLY) : -1;
  std::string rec(size, 'r');
  // Both times start equal, so the first batched sync comes a full interval after the start.
  auto start = Clock::now(), last_sync = start;
  long n = 0;
  off_t off = 0;
  for (; secs(start, Clock::now()) < kRunSeconds; ++n) {
    if (head_only && ::pread(data_fd, rec.data(), rec.size(), off) < 0) break;
    // In head mode the 40 bytes go to offset 0 on even steps and to 512 on odd ones, so two slots
    // are rewritten in turn. In append mode the whole record goes to the running offset.
    if (::pwrite(fd, head_only ? rec.data() : rec.data(), head_only ? 40 : rec.size(),
                 head_only ? (n & 1) * 512 : off) < 0)
      break;
    // The offset advances in both modes: it is the write position when appending and the read
    // position in the data file with head_only.
    off += static_cast<off_t>(size);
    // The policy "os" matches neither branch, so its run makes no sync call at all.
    if (std::string(policy) == "every") {
      ::fdatasync(fd);
    } else if (std::string(policy) == "batched" &&
               secs(last_sync, Clock::now()) * 1000 >= kBatchMs) {
      ::fdatasync(fd);
      last_sync = Clock::now();
    }
  }
  double rate = static_cast<double>(n) / secs(start, Clock::now());
  ::close(fd);
  if (data_fd >= 0) ::close(data_fd);
  ::unlink(path.c_str());
  return rate;
}

// For each size and policy, four rates are taken in turn: raw append, queue append, raw head
// write, queue remove. The remove half consumes the records the append half left on disk, so the
// directory must survive between the two.
void bench_append_remove(const std::string &root) {
  const char *policies[] = {"every", "batched", "os"};
  for (size_t size : {size_t{300}, size_t{16384}}) {
    for (const char *policy : policies) {
      ::setenv("TAVRO_QUEUE_SYNC", policy, 1);
      std::string dir = root + "/q-" + policy + "-" + std::to_string(size);
      // The raw record is 12 bytes longer than the payload given to the queue: 312 bytes for 300,
      // and 16396 for 16384.
      double base = raw_rate(root + "/raw", size + 12, policy, false);
      long n = 0;
      double rate = 0;
      {
        // This scope closes the queue before its files are listed and it is opened again below.
        // The rate is taken inside the scope, so the time to close is not part of it.
        Queue q(dir);
        std::string rec(size, 'q');
        auto start = Clock::now();
        for (; secs(start, Clock::now()) < kRunSeconds; ++n)
          if (q.writer->Append(rec.data(), static_cast<int32_t>(size)) < 0) break;
        rate = static_cast<double>(n) / secs(start, Clock::now());
      }
      std::printf("append %5zu B  %-7s  queue %9.0f rec/s  raw %9.0f rec/s  ratio %.2f%s\n", size,
                  policy, rate, base, rate / base,
                  std::string(policy) == "batched" ? (rate / base >= 0.8 ? "  (goal >= 0.80: met)" : "  (goal >= 0.80: MISSED)") : "");
      // When several segments exist, the one listed last is used, and directory order is
      // unspecified.
      std::string seg;
      for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".seg") seg = e.path().string();
      double rbase = raw_rate(root + "/rawhead", size + 12, policy, true, seg);
      {
        Queue q(dir);
        auto start = Clock::now();
        // The loop ends when as many records are removed as were appended, or when the time is up.
        // An early end does not distort the rate, which uses the elapsed time.
        long removed = 0;
        std::vector<char> buf(size);
        int32_t len = 0;
        // As the forward thread does: read the oldest, then remove it.
        for (; removed < n && secs(start, Clock::now()) < kRunSeconds; ++removed)
          if (q.reader->Read(static_cast<int32_t>(size), buf.data(), &len) < 0 || len == 0 ||
              q.reader->Remove() != 0)
            break;
        double rrate = static_cast<double>(removed) / secs(start, Clock::now());
        std::printf("remove %5zu B  %-7s  queue %9.0f rec/s  raw %9.0f rec/s  ratio %.2f\n", size,
                    policy, rrate, rbase, rrate / rbase);
      }
      std::filesystem::remove_all(dir);
    }
  }
}

// Builds a queue, closes it, then times opening it again. Two lengths, 64 MiB and 1 GiB, show
// whether time and memory grow with the queue; the goal is judged on the longer one.
void bench_open(const std::string &root) {
  ::setenv("TAVRO_QUEUE_SYNC", "os", 1);
  for (long mib : {64L, 1024L}) {
    std::string dir = root + "/big" + std::to_string(mib);
    {
      Queue q(dir);
      std::string rec(16384, 'b');
      // 64 records of 16 KiB hold 1 MiB of payload, so the runs write 4096 and 65536 records.
      for (long i = 0; i < mib * 64; ++i) q.writer->Append(rec.data(), 16384);
    }
    // Read after the filling queue is closed, so what the process still holds from filling counts
    // as the baseline and not as growth.
    long before = rss_kib();
    auto start = Clock::now();
    {
      Queue q(dir);
      // Taken before the memory is read, so that parsing the status file is not timed. The queue
      // is still open when the memory is read.
      double t = secs(start, Clock::now());
      long grew = rss_kib() - before;
      std::printf("open %4ld MiB queue  %.3f s  resident memory +%ld KiB%s\n", mib, t, grew,
                  mib == 1024 ? (t < 1.0 ? "  (goal < 1 s: met)" : "  (goal < 1 s: MISSED)") : "");
    }
    std::filesystem::remove_all(dir);
  }
}

void bench_many(const std::string &root) {
  std::vector<std::unique_ptr<sfq::ISFQueueObject>> objs;
  // 15000 queues with three objects each: admin, reader and writer.
  objs.reserve(45000);
  long before = rss_kib();
  auto start = Clock::now();
  for (int i = 0; i < 15000; ++i) {
    std::string dir = root + "/many/TAVRO_STORE_N" + std::to_string(i) + ".S";
    const char *ids[3][2] = {{sfq::CLSID_SFQueueAdmin, sfq::IID_ISFQueueAdmin},
                             {sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader},
                             {sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter}};
    for (auto &id : ids) {
      // The factory returns an untyped pointer, which has to be cast back to its exact interface
      // before it is converted to the shared base. The class identifiers are compared by address,
      // which works because the table is filled from the same constants.
      void *o = nullptr;
      sfq::SFQueueCreateInstance(id[0], id[1], &o);
      // Each pointer is stored as the interface the identifier names.
      sfq::ISFQueueObject *obj =
          id[0] == sfq::CLSID_SFQueueAdmin ? static_cast<sfq::ISFQueueObject *>(static_cast<sfq::ISFQueueAdmin *>(o))
          : id[0] == sfq::CLSID_SFQueueReader ? static_cast<sfq::ISFQueueObject *>(static_cast<sfq::ISFQueueReader *>(o))
                                              : static_cast<sfq::ISFQueueObject *>(static_cast<sfq::ISFQueueWriter *>(o));
      obj->Initialize("q", dir, sfq::kDefaultMaxRecord, sfq::kDefaultMaxRecord, 0, "", "", "",
                      0);
      objs.emplace_back(obj);
    }
  }
  // Measured while the vector still holds all the objects; clearing it first would hide their
  // cost.
  long grew = rss_kib() - before;
  std::printf("15000 open empty queues  %.2f s  resident memory +%ld KiB (%.2f KiB per queue)\n",
              secs(start, Clock::now()), grew, static_cast<double>(grew) / 15000.0);
  // The objects are destroyed before their directories are removed.
  objs.clear();
  std::filesystem::remove_all(root + "/many");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-queue.XXXXXX";
  const char *base = std::getenv("TAVRO_BENCH_DIR");
  // With TAVRO_BENCH_DIR set, the data goes to a subdirectory of its own, so the removal at the
  // end leaves the rest of the given directory alone.
  std::string root = base ? std::string(base) + "/bench-queue" : mkdtemp(tmpl);
  std::filesystem::create_directories(root);
  std::printf("store queue benchmarks in %s\n", root.c_str());
  bench_append_remove(root);
  // Leaves the sync policy set to "os" in the environment, where it stays for the next benchmark.
  bench_open(root);
  bench_many(root);
  std::filesystem::remove_all(root);
  return 0;
}
