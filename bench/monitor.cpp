// Monitoring endpoint benchmarks, each beside a baseline of the same run:
//   the queue figures of 15000 store queues as a snapshot reads them
//   (records, bytes, oldest record's store time), beside the queue
//   summaries the ForwardThreads' reports read of the same queues; the
//   Prometheus text and the status JSON of 15000 destinations with a full
//   history, beside copying the snapshot they are made from.
// Queues live under a temporary directory removed at the end.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "monitor/backlog_history.h"
#include "monitor/prometheus_text.h"
#include "monitor/status_json.h"
#include "queues/sf_queue_objects.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both benchmarks use this count, and queue and destination indexes run from 0 to 14999.
constexpr int32_t kDestinations = 15000;

// Elapsed time from a to b as a double, so the parts of a millisecond survive for the ratios
// computed from it.
double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void benchQueueFigures(const std::string &root) {
  StatusBlock st;
  InitSFQueues(&st);
  char record[64] = {};
  for (int32_t i = 0; i < kDestinations; ++i) {
    std::string file = root + "/TAVRO_STORE_N" + std::to_string(i) + ".SVC";
    CreateSFQueue(file.c_str(), i, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "", &st);
    if (tavro_failed(&st)) {
      std::fprintf(stderr, "queue %d could not be created\n", i);
      std::exit(1);
    }
    for (int r = 0; r < 3; ++r) EnqueueSFMessage(i, sizeof record, record, &st);
  }
  auto start = Clock::now();
  int64_t records = 0;
  for (int32_t i = 0; i < kDestinations; ++i) {
    SFQueueBacklog b;
    if (GetSFQueueBacklog(i, &b)) records += b.records;
  }
  double figures = ms(start, Clock::now());
  start = Clock::now();
  for (int32_t i = 0; i < kDestinations; ++i) {
    QueueSummary summary;
    GetSFQueueSummary(i, &summary, &st);
  }
  double summaries = ms(start, Clock::now());
  std::printf("queue figures of %d queues (%lld records)  %.1f ms   queue summaries %.1f ms   "
              "ratio %.2f\n",
              kDestinations, static_cast<long long>(records), figures, summaries,
              figures / summaries);
  InitSFQueues(&st);
}

// Builds every figure from the index, so each run formats the same data. Destination 3700, for
// example, gets node NODE0, 3700 records, 2590000 bytes, an oldest age of 100 s and 37000 stored
// and forwarded.
Snapshot manyDestinations() {
  Snapshot s;
  s.time = 1800000000;
  s.storeService = "BENCH_ST";
  for (int32_t i = 0; i < kDestinations; ++i) {
    DestinationFigures d;
    d.index = i;
    d.node = "NODE" + std::to_string(i % 100);
    d.service = "CLIENT" + std::to_string(i);
    d.records = i;
    d.bytes = i * 700;
    d.oldestAgeSeconds = i % 3600;
    d.stored = d.forwarded = static_cast<uint64_t>(i) * 10;
    s.destinations.push_back(d);
  }
  return s;
}

void benchTexts() {
  Snapshot s = manyDestinations();
  BacklogHistory history(120);
  // Adds 120 samples 5 s apart, 600 s in all, matching the 5 and 600 given to StatusJson below.
  // Only the time changes between samples; the destinations' figures stay the same.
  for (uint32_t t = 0; t < 120; ++t) {
    s.time = 1800000000 + t * 5;
    history.Add(s);
  }
  auto start = Clock::now();
  // The copy is the baseline for both ratios. It carries the time of the last sample added, and
  // both texts are made from it.
  Snapshot copy = s;
  double copying = ms(start, Clock::now());
  start = Clock::now();
  std::string metrics = PrometheusText(copy);
  double text = ms(start, Clock::now());
  start = Clock::now();
  // The history is read inside the timed span, so the JSON figure includes that cost as well as
  // the formatting.
  std::string status = StatusJson(copy, history.Read(copy), 5, 600);
  double json = ms(start, Clock::now());
  std::printf("%d destinations: snapshot copy %.1f ms   /metrics %.1f ms (%zu KiB, ratio %.1f)   "
              "/status with 120 samples each %.1f ms (%zu KiB, ratio %.1f)\n",
              kDestinations, copying, text, metrics.size() / 1024, text / copying, json,
              status.size() / 1024, json / copying);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-monitor.XXXXXX";
  const char *base = std::getenv("TAVRO_BENCH_DIR");
  // With TAVRO_BENCH_DIR set, the work goes into its own bench-monitor subdirectory, so the
  // removal at the end leaves the rest of that directory alone. Otherwise mkdtemp creates a unique
  // directory and writes its name into tmpl.
  std::string root = base ? std::string(base) + "/bench-monitor" : mkdtemp(tmpl);
  std::filesystem::create_directories(root);
  ::setenv("TAVRO_QUEUE_MIN_FREE_MB", "0", 1);
  ::setenv("TAVRO_QUEUE_SEGMENT_KB", "64", 1);
  std::printf("monitoring endpoint benchmarks in %s\n", root.c_str());
  benchQueueFigures(root);
  benchTexts();
  std::filesystem::remove_all(root);
  return 0;
}
