#include "monitor/monitor_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "base/store_log.h"
#include "monitor/backlog_history.h"
#include "monitor/bounded_pool.h"
#include "monitor/monitor_codes.h"
#include "monitor/prometheus_text.h"
#include "monitor/rate_window.h"
#include "monitor/room_estimate.h"
#include "monitor/snapshot.h"
#include "monitor/status_json.h"
#include "monitor/status_page.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/setting_table.h"

namespace {

constexpr size_t kWorkers = 2;
constexpr size_t kMaxWaiting = 16;
constexpr time_t kIoTimeoutSeconds = 5;
constexpr size_t kMaxRequestBody = 1024;

// The page may run its own inline script and style, and fetch from its
// own origin; nothing else.
constexpr const char *kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'";

struct Monitor {
  MonitorSettings settings;
  httplib::Server server;
  BacklogHistory history;
  RateWindow rates;
  std::thread listener, sampler;
  tavro::Mutex mu;
  tavro::CondVar wake;
  bool stopping GUARDED_BY(mu) = false;
  int32_t port = 0;
  explicit Monitor(const MonitorSettings &s)
      : settings(s), history(static_cast<size_t>(s.historySamples)) {}
};

tavro::Mutex gMonitorLock;  // start and stop
std::unique_ptr<Monitor> gMonitor GUARDED_BY(gMonitorLock);
std::atomic<int32_t> gPort{0};

void fail(int32_t code, StatusBlock *status) { TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, code, status); }

// inet_pton parses without any name lookup, so a host name such as "localhost" is refused. The
// buffer has the size of the larger, IPv6 form and its content is discarded.
bool numericAddress(const std::string &address) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, address.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

bool stopAsked(Monitor *m) EXCLUDES(m->mu) {
  tavro::MutexLock lock(&m->mu);
  return m->stopping;
}

// For ms, or until a stop is asked for.
void waitTick(Monitor *m, uint64_t ms) EXCLUDES(m->mu) {
  tavro::MutexLock lock(&m->mu);
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!m->stopping && m->wake.WaitUntil(&m->mu, due)) {
  }
}

// Five times a second the counters for the catch-up rate, every second
// for the rates too; every sample period a whole snapshot for the backlog
// history, the queues' growth and the rates. A tick reads relaxed atomics
// of the destinations the last snapshot found, without a lock. The
// snapshot is taken without the monitor's lock: it takes the others'.
void sampleLoop(Monitor *m) {
  constexpr uint64_t kTickMs = 200, kCountersMs = 1000;
  Snapshot last;
  uint64_t nextWhole = 0, nextCounters = 0;
  while (!stopAsked(m)) {
    // A sample that cannot be made (no memory for it) is left out: the
    // history has a gap, and the sampler and the endpoint go on.
    try {
      if (last.monoMs + kTickMs / 2 >= nextWhole) {
        last = TakeSnapshot();
        m->history.Add(last);
        m->rates.AddSnapshot(last);
        nextWhole = last.monoMs + static_cast<uint64_t>(m->settings.sampleSeconds) * 1000;
        nextCounters = last.monoMs + kCountersMs;
      } else {
        RefreshCounters(&last);
        if (last.monoMs + kTickMs / 2 >= nextCounters) {
          m->rates.AddCounters(last);
          nextCounters = last.monoMs + kCountersMs;
        } else {
          m->rates.AddTick(last);
        }
      }
    } catch (const std::exception &) {
    }
    waitTick(m, kTickMs);
  }
}

// A snapshot with its rates and estimates, as every path shows it.
Snapshot liveSnapshot(Monitor *m) {
  Snapshot s = TakeSnapshot();
  m->rates.Apply(&s);
  EstimateRoom(&s);
  return s;
}

// The last argument is the span of a full history: with the defaults, 5 * 120 = 600 seconds.
std::string statusText(Monitor *m, const Snapshot &snapshot) {
  return StatusJson(snapshot, m->history.Read(snapshot), m->settings.sampleSeconds,
                    m->settings.sampleSeconds * m->settings.historySamples);
}

void noStore(httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void route(Monitor *m) {
  httplib::Server &s = m->server;
  s.new_task_queue = [] { return new BoundedPool(kWorkers, kMaxWaiting); };
  // The library's default would share the port (SO_REUSEPORT) with any
  // other listener of this user, a second store process among them, and
  // the kernel would spread the requests over both. Only the rebind after
  // a restart is allowed.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_read_timeout(kIoTimeoutSeconds, 0);
  s.set_write_timeout(kIoTimeoutSeconds, 0);
  s.set_keep_alive_timeout(kIoTimeoutSeconds);
  s.set_keep_alive_max_count(16);
  s.set_payload_max_length(kMaxRequestBody);
  // Only reads: any other method is refused before routing.
  s.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("only GET\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/metrics", [m](const httplib::Request &, httplib::Response &res) {
    noStore(res);
    res.set_content(PrometheusText(liveSnapshot(m)), kPrometheusContentType);
  });
  s.Get("/status", [m](const httplib::Request &, httplib::Response &res) {
    noStore(res);
    res.set_content(statusText(m, liveSnapshot(m)), "application/json");
  });
  s.Get("/", [m](const httplib::Request &, httplib::Response &res) {
    noStore(res);
    res.set_header("Content-Security-Policy", kPagePolicy);
    res.set_content(StatusPage(statusText(m, liveSnapshot(m))), "text/html; charset=utf-8");
  });
}

// Joins what started; the server stops first, so the listener returns.
void stop(Monitor *m) {
  {
    tavro::MutexLock lock(&m->mu);
    m->stopping = true;
  }
  m->wake.SignalAll();
  m->server.stop();
  if (m->listener.joinable()) m->listener.join();
  if (m->sampler.joinable()) m->sampler.join();
}

}  // namespace

bool ReadMonitorSettings(MonitorSettings *settings, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  *settings = MonitorSettings{};
  int64_t port = tavro::settings::monitor_port();
  std::string address = tavro::settings::monitor_address();
  if (port < 0 || port > 65535 || !numericAddress(address)) {
    LogStoreText("Monitoring endpoint not started: monitor_port %lld must be 0..65535 and "
                 "monitor_address a numeric address (given \"%.64s\")\n",
                 static_cast<long long>(port), address.c_str());
    fail(kErrMonitorSetting, status);
    return false;
  }
  settings->port = static_cast<int32_t>(port);
  settings->address = address;
  return true;
}

void StartMonitor(const MonitorSettings &settings, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (settings.port == 0) return;
  tavro::MutexLock hold(&gMonitorLock);
  if (gMonitor) return;
  auto m = std::unique_ptr<Monitor>(new (std::nothrow) Monitor(settings));
  if (!m) return fail(kErrMonitorNotStarted, status);
  route(m.get());
  if (!m->server.bind_to_port(settings.address, settings.port)) {
    LogStoreText("Monitoring endpoint could not listen on %s port %d (in use, or not an "
                 "address of this host); the store process goes on without it\n",
                 settings.address.c_str(), static_cast<int>(settings.port));
    return fail(kErrMonitorNotBound, status);
  }
  try {
    Monitor *raw = m.get();
    m->sampler = std::thread(sampleLoop, raw);
    m->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  } catch (...) {
    stop(m.get());
    LogStoreText("Monitoring endpoint threads could not be started\n");
    return fail(kErrMonitorNotStarted, status);
  }
  // A stop before the listener runs would miss it: start-up waits for it.
  for (int i = 0; i < 5000 && !m->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!m->server.is_running()) {
    // The listen returned at once (it sets the flag first thing else).
    stop(m.get());
    LogStoreText("Monitoring endpoint did not start listening\n");
    return fail(kErrMonitorNotStarted, status);
  }
  m->port = settings.port;
  gPort = settings.port;
  LogStoreText("Monitoring endpoint listening on %s port %d: /metrics, /status, /\n",
               settings.address.c_str(), static_cast<int>(settings.port));
  gMonitor = std::move(m);
}

void StartMonitorFromSettings(StatusBlock *status) {
  MonitorSettings settings;
  if (!ReadMonitorSettings(&settings, status)) return;
  StartMonitor(settings, status);
}

void StopMonitor() {
  tavro::MutexLock hold(&gMonitorLock);
  if (!gMonitor) return;
  stop(gMonitor.get());
  gMonitor.reset();
  gPort = 0;
}

int32_t MonitorPort() { return gPort.load(); }
