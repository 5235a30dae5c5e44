// Synchronous acknowledged sends, one at a time, through TAVRO_SERVER_SEND
// to a service that receives on another thread, beside a raw NATS
// request/reply loop (the responder answers at once) of the same sizes in
// the same run. Prints p50 latency, messages per second and the ratio
// library/raw of the p50 latencies (goal: at most 1.2).
// Then streamed sends (TAVRO_STREAM_SEND, window 256, each message taken by
// the receiving application and acknowledged) beside raw NATS pipelined
// publishes to a counting subscriber and beside TAVRO_SERVER_SEND one at a
// time, at 300 B and 16 KiB, with the ratios of the rates.
// Needs TAVRO_NATS_URL (./run bench sets it).
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double p50_us = 0;
  double per_s = 0;
  int count = 0;
};

// Runs send() until n sends or max_s seconds; false on the first failure.
template <class F>
bool measure(int n, double max_s, F send, Result *r) {
  std::vector<double> lat;
  lat.reserve(n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!send()) return false;
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (std::chrono::duration<double>(Clock::now() - start).count() > max_s) break;
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  r->count = static_cast<int>(lat.size());
  r->p50_us = lat[lat.size() / 2];
  r->per_s = lat.size() / total;
  return true;
}

std::vector<char> frame(const ServiceAddress &dest, size_t total) {
  std::vector<char> f(total, 'x');
  std::memset(f.data(), 0, TAVRO_HDR_SIZE);
  tavro::wr16(f.data() + TAVRO_OFF_SIG, TAVRO_MSG_SIG);
  tavro::wr32(f.data() + TAVRO_OFF_SIZE, static_cast<uint32_t>(total));
  tavro::wr32(f.data() + TAVRO_OFF_TRANSTYPE, TAVRO_TT_MSG);
  std::memcpy(f.data() + TAVRO_OFF_MSGDEST, &dest, sizeof dest);
  return f;
}

// Sends n copies of msg on a stream, going back on every failure, until
// all are acknowledged; messages per second, 0 when it failed or took
// longer than max_s.
double streamed(const ServiceAddress &dest, const std::vector<char> &msg, int n, double max_s) {
  StatusBlock b;
  TavroStream *stream = nullptr;
  TAVRO_STREAM_OPEN(&dest, 256, 50, &stream, &b);
  if (tavro_failed(&b)) return 0;
  uint64_t next = 1, acked = 0, total = static_cast<uint64_t>(n);
  auto start = Clock::now();
  while (acked < total) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > max_s) break;
    while (next <= total) {
      uint64_t seq = 0;
      TAVRO_STREAM_SEND(stream, msg.data(), &seq, &b);
      if (tavro_failed(&b)) break;
      ++next;
    }
    uint64_t failed = 0;
    TAVRO_STREAM_POLL(stream, 5, &acked, &failed, nullptr, &b);
    if (failed) {
      TAVRO_STREAM_RESET(stream, failed, &b);
      next = failed;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  TAVRO_STREAM_CLOSE(stream, &b);
  return acked == total ? total / secs : 0;
}

std::atomic<int> g_counted{0};

void count_message(natsConnection *, natsSubscription *, natsMsg *m, void *) {
  g_counted.fetch_add(1, std::memory_order_relaxed);
  natsMsg_Destroy(m);
}

// Raw pipelined publishes: n messages without waiting, timed until the
// subscriber has counted them all.
double pipelined(natsConnection *cli, const std::string &subject, const std::vector<char> &msg,
                 int n, double max_s) {
  g_counted = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (natsConnection_Publish(cli, subject.c_str(), msg.data(), static_cast<int>(msg.size())) !=
        NATS_OK)
      return 0;
  natsConnection_Flush(cli);
  while (g_counted.load() < n) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > max_s) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void respond_now(natsConnection *nc, natsSubscription *, natsMsg *m, void *) {
  natsConnection_Publish(nc, natsMsg_GetReply(m), "ok", 2);
  natsMsg_Destroy(m);
}

}  // namespace

int main() {
  const char *url = std::getenv("TAVRO_NATS_URL");
  if (!url || !*url) {
    std::fprintf(stderr, "bench_messaging: TAVRO_NATS_URL is not set\n");
    return 2;
  }
  std::string service = "BENCH_" + std::to_string(getpid());
  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(4, service.c_str(), &self, &blk);
  if (tavro_failed(&blk)) {
    std::fprintf(stderr, "bench_messaging: registration failed (%d)\n", blk.code[0]);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    StatusBlock b;
    char *msg = nullptr;
    while (!stop) TAVRO_SERVER_RECEIVE(20, &msg, &b);
  });

  natsConnection *raw_srv = nullptr, *raw_cli = nullptr;
  natsSubscription *raw_sub = nullptr;
  std::string raw_subject = "bench.raw." + std::to_string(getpid());
  natsOptions *o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url);
  natsOptions_SetSendAsap(o, true);
  if (natsConnection_Connect(&raw_srv, o) != NATS_OK || natsConnection_Connect(&raw_cli, o) != NATS_OK ||
      natsConnection_Subscribe(&raw_sub, raw_srv, raw_subject.c_str(), respond_now, nullptr) != NATS_OK ||
      natsConnection_Flush(raw_srv) != NATS_OK) {
    std::fprintf(stderr, "bench_messaging: raw NATS set-up failed\n");
    return 1;
  }
  natsOptions_Destroy(o);

  struct Size {
    const char *name;
    size_t bytes;
    int n;
  } sizes[] = {{"300 B", 300, 5000}, {"16 KiB", 16384, 3000}, {"1 MiB", 1 << 20, 300}};
  int status = 0;
  std::printf("%-8s %12s %12s %12s %12s %8s\n", "size", "lib p50 us", "lib msg/s", "raw p50 us",
              "raw msg/s", "ratio");
  for (const Size &s : sizes) {
    std::vector<char> msg = frame(self, s.bytes);
    Result lib, raw;
    bool ok = measure(s.n, 20.0, [&] {
      StatusBlock b;
      TAVRO_SERVER_SEND(50, msg.data(), &b);
      return !tavro_failed(&b);
    }, &lib);
    ok = ok && measure(s.n, 20.0, [&] {
      natsMsg *reply = nullptr;
      natsStatus st = natsConnection_Request(&reply, raw_cli, raw_subject.c_str(), msg.data(),
                                             static_cast<int>(msg.size()), 5000);
      natsMsg_Destroy(reply);
      return st == NATS_OK;
    }, &raw);
    if (!ok) {
      std::printf("%-8s send failed\n", s.name);
      status = 1;
      continue;
    }
    std::printf("%-8s %12.1f %12.0f %12.1f %12.0f %8.2f\n", s.name, lib.p50_us, lib.per_s,
                raw.p50_us, raw.per_s, lib.p50_us / raw.p50_us);
  }
  natsSubscription *count_sub = nullptr;
  std::string count_subject = "bench.count." + std::to_string(getpid());
  if (natsConnection_Subscribe(&count_sub, raw_srv, count_subject.c_str(), count_message, nullptr) !=
          NATS_OK ||
      natsSubscription_SetPendingLimits(count_sub, -1, -1) != NATS_OK ||
      natsConnection_Flush(raw_srv) != NATS_OK) {
    std::fprintf(stderr, "bench_messaging: raw NATS subscriber set-up failed\n");
    return 1;
  }
  struct Streamed {
    const char *name;
    size_t bytes;
    int n;
  } streamed_sizes[] = {{"300 B", 300, 50000}, {"16 KiB", 16384, 20000}};
  std::printf("\n%-8s %14s %14s %14s %12s %12s\n", "size", "stream msg/s", "raw pub msg/s",
              "send msg/s", "stream/raw", "stream/send");
  for (const Streamed &s : streamed_sizes) {
    std::vector<char> msg = frame(self, s.bytes);
    double stream_rate = streamed(self, msg, s.n, 30.0);
    double raw_rate = pipelined(raw_cli, count_subject, msg, s.n, 30.0);
    Result one;
    bool ok = measure(2000, 10.0, [&] {
      StatusBlock b;
      TAVRO_SERVER_SEND(50, msg.data(), &b);
      return !tavro_failed(&b);
    }, &one);
    if (stream_rate == 0 || raw_rate == 0 || !ok) {
      std::printf("%-8s stream, publish or send failed\n", s.name);
      status = 1;
      continue;
    }
    std::printf("%-8s %14.0f %14.0f %14.0f %12.2f %12.1f\n", s.name, stream_rate, raw_rate,
                one.per_s, stream_rate / raw_rate, stream_rate / one.per_s);
  }
  natsSubscription_Unsubscribe(count_sub);
  natsSubscription_Destroy(count_sub);

  stop = true;
  receiver.join();
  TAVRO_SERVER_EXIT(&blk);
  natsSubscription_Destroy(raw_sub);
  natsConnection_Destroy(raw_cli);
  natsConnection_Destroy(raw_srv);
  return status;
}
