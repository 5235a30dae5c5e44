// dlgp_sim: a device gateway service. It registers under the DLGP service
// name, receives GET, DECL and CANC requests on a thread of its own, and
// sends GET replies every frequency and UNS replies on change from
// simulated tags, on a stream per destination (tools/dlgp_sim/reply_streams.h)
// or one at a time. Requests are acknowledged as soon as they are recorded:
// the receiving thread never waits on a reply being sent, so a store
// service passing a request on and this gateway sending it a reply never
// wait on each other.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavro/mutex.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/build_info.h"
#include "platform/tavro/settings.h"
#include "tools/dlgp_sim/polls.h"
#include "tools/dlgp_sim/reply_record.h"
#include "tools/dlgp_sim/reply_streams.h"
#include "tools/dlgp_sim/sim_replies.h"

namespace {

std::atomic<int> gStop{0};
void onSignal(int) { gStop = 1; }

using Clock = std::chrono::steady_clock;

struct Options {
  std::string service;
  std::string state;
  int32_t timeout = 30;  // tenths of a second
  uint32_t stringSize = 32;
  uint64_t load = 0;
  uint32_t size = 0;
  int32_t window = 256;  // replies in flight per destination; 0: one at a time
  std::string record;    // the record file; "": none
  uint32_t rate = 0;     // replies a second per poll; 0: each request's frequency
};

struct Sim {
  Options opt;
  ServiceAddress self{};
  PollTable polls;
  tavro::Mutex wakeMu;  // guards nothing: the wait's own
  tavro::CondVar wake;
  std::atomic<uint64_t> sent{0}, failed{0};
  std::unique_ptr<ReplyStreams> streams;  // null with a window of 0
  ReplyRecord record;  // with --record, a line per reply sent one at a time
};

// A reply made and waiting to be sent, with what the record says of it.
struct Due {
  char *msg = nullptr;
  ReplyMade made;
};

// How long the replies still held may take to go at the end: every try of
// each, and a second more.
int64_t drainLimitMs(const Sim &sim) {
  return int64_t{sim.opt.timeout} * 100 * ReplyStreams::kMaxTries + 1000;
}

void logLine(const Sim &sim, const std::string &text) {
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG(sim.opt.service.c_str(), (text + "\n").c_str(), &blk);
}

void saveState(Sim &sim) {
  std::string error;
  if (!sim.polls.Save(sim.opt.state, &error)) logLine(sim, "dlgp_sim: state not saved: " + error);
}

double wallSeconds() {
  TavroTime t;
  TAVRO_SERVER_GETTIME(&t);
  return t.seconds + t.fraction / 1000.0;
}

uint64_t monoMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Clock::now().time_since_epoch())
                                   .count()) +
         1;
}

// Records the requests that wait, saves the state file once for all of
// them and only then acknowledges them (deferred acknowledgement), so an
// acknowledged request survives a kill. With a save per request, taking in
// N polls wrote N^2/2 poll records: 4000 GETs through a store service took
// over a minute, the store waiting on each acknowledgement. kTakeAtOnce
// bounds how long the first of a group waits for its acknowledgement.
constexpr int kTakeAtOnce = 1024;

// One request: recorded, and true when the polls changed.
bool takeRequest(Sim *sim, char *msg) {
  if (TAVRO_SERVER_MSGTYPE(msg) != TAVRO_MT_REQ) return false;
  std::string what;
  bool changed = sim->polls.Apply(msg, &what);
  logLine(*sim, "dlgp_sim: " + what);
  return changed;
}

void receiveLoop(Sim *sim) {
  StatusBlock blk;
  TAVRO_SERVER_DEFER_ACK(1, &blk);
  while (!gStop) {
    char *msg = nullptr;
    int32_t n = TAVRO_SERVER_RECEIVE(100, &msg, &blk);
    if (n <= 0 || msg == nullptr) continue;
    bool changed = takeRequest(sim, msg);
    uint64_t last = TAVRO_SERVER_RECEIVE_NUMBER();
    for (int taken = 1; taken < kTakeAtOnce && !gStop; taken++) {
      msg = nullptr;
      n = TAVRO_SERVER_RECEIVE(0, &msg, &blk);
      if (n <= 0 || msg == nullptr) break;
      changed = takeRequest(sim, msg) || changed;
      last = TAVRO_SERVER_RECEIVE_NUMBER();
    }
    std::string error;
    if (changed && !sim->polls.SaveChanges(sim->opt.state, &error))
      logLine(*sim, "dlgp_sim: state not saved: " + error);
    TAVRO_SERVER_ACK_UPTO(last, &blk);
    sim->wake.Signal();
  }
}

// The period of a poll in milliseconds; 0: answered once. --rate sets it
// for every periodic poll, in whole milliseconds.
uint64_t periodMs(const Poll &p, uint32_t rate) {
  bool once = !p.declared && p.frequency <= 0;
  if (rate > 0 && !once) return std::max<uint64_t>(1, 1000 / rate);
  if (p.declared) return p.frequency > 0 ? static_cast<uint64_t>(p.frequency) * 100 : 1000;
  return p.frequency > 0 ? static_cast<uint64_t>(p.frequency) * 100 : 0;
}

// Takes the replies that are due, under the table's lock; returns the time
// of the next one.
uint64_t collectDue(Sim *sim, std::vector<Due> *out) {
  uint64_t now = monoMs(), next = now + 100;
  double seconds = wallSeconds();
  sim->polls.With([&](std::vector<Poll> &all) {
    for (Poll &p : all) {
      if (p.finished) continue;
      if (p.nextDueMs > now) {
        next = std::min(next, p.nextDueMs);
        continue;
      }
      StatusBlock blk;
      char *msg = BuildPollReply(&p, sim->self, seconds, sim->opt.stringSize, &blk);
      if (msg) out->push_back(Due{msg, {p.listId, p.reqSrc, p.declared, p.seq}});
      uint64_t period = periodMs(p, sim->opt.rate);
      if (period == 0) {
        p.finished = true;
        continue;
      }
      // A poll that fell behind starts again from now instead of bursting.
      p.nextDueMs = (p.nextDueMs != 0 && p.nextDueMs + period > now) ? p.nextDueMs + period
                                                                      : now + period;
      next = std::min(next, p.nextDueMs);
    }
  });
  return next;
}

void sendOne(Sim *sim, Due due) {
  char *msg = due.msg;
  if (sim->streams) return sim->streams->Send(msg, gStop);
  StatusBlock blk;
  TAVRO_SERVER_SEND(sim->opt.timeout, msg, &blk);
  due.made.trans = TAVRO_SERVER_TRANSNUM(msg);
  due.made.sent = !tavro_failed(&blk);
  due.made.code = due.made.sent ? 0 : blk.code[0];
  if (due.made.sent) sim->sent++;
  uint64_t failedBefore = due.made.sent ? 0 : sim->failed++;
  if (!sim->record.Note(due.made))
    logLine(*sim, "dlgp_sim: the record file could not be written; recording stops");
  if (!due.made.sent) {
    if (failedBefore % 100 == 0) {
      StatusBlock spare;
      TAVRO_SERVER_LOGBLK_EX(sim->opt.service.c_str(), &blk, " dlgp_sim: reply not sent",
                             &spare);
    }
  }
  TAVRO_SERVER_FREEMSG(msg);
}

void serveLoop(Sim *sim) {
  uint64_t lastSave = monoMs();
  while (!gStop) {
    std::vector<Due> due;
    uint64_t next = collectDue(sim, &due);
    for (Due &d : due) sendOne(sim, d);
    if (sim->streams) sim->streams->Service(0);
    uint64_t now = monoMs();
    if (now - lastSave > 10000) {
      saveState(*sim);
      lastSave = now;
    }
    if (next > now && due.empty()) {
      tavro::MutexLock lk(&sim->wakeMu);
      sim->wake.WaitFor(&sim->wakeMu, std::chrono::milliseconds(std::min<uint64_t>(next - now, 100)));
    }
  }
  // The replies in flight at a stop get a short while to be taken.
  static const std::atomic<int> kNoStop{0};
  if (sim->streams) sim->streams->Drain(std::min<int64_t>(drainLimitMs(*sim), 2000), kNoStop);
}

// The string size that makes a reply of p `bytes` long (at least 1).
uint32_t stringSizeFor(Sim *sim, Poll p, uint32_t bytes) {
  size_t strings = std::count_if(p.tags.begin(), p.tags.end(),
                                 [](const SimTag &t) { return t.kind == TagKind::kString; });
  StatusBlock blk;
  char *probe = BuildPollReply(&p, sim->self, 0.0, 1, &blk);
  if (probe == nullptr) return 1;
  uint32_t base = TAVRO_SERVER_MSGSIZE(probe);
  TAVRO_SERVER_FREEMSG(probe);
  if (strings == 0 || bytes <= base) return 1;
  return static_cast<uint32_t>(1 + (bytes - base) / strings);
}

// Load mode: waits for the first GET request, answers it opt.load times as
// fast as the acknowledgements come, prints the figures and ends.
int loadLoop(Sim *sim) {
  Poll target;
  bool have = false;
  while (!gStop && !have) {
    sim->polls.With([&](std::vector<Poll> &all) {
      for (Poll &p : all)
        if (!p.declared) {
          target = p;
          p.finished = true;  // the load replaces its periodic replies
          have = true;
          break;
        }
    });
    if (!have) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!have) return 0;
  uint32_t strSize = stringSizeFor(sim, target, sim->opt.size);
  auto start = Clock::now();
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < sim->opt.load && !gStop; i++) {
    StatusBlock blk;
    char *msg = BuildPollReply(&target, sim->self, wallSeconds(), strSize, &blk);
    if (msg == nullptr) break;
    bytes = TAVRO_SERVER_MSGSIZE(msg);
    sendOne(sim, Due{msg, {target.listId, target.reqSrc, target.declared, target.seq}});
  }
  if (sim->streams) sim->streams->Drain(drainLimitMs(*sim), gStop);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("dlgp_sim load: replies=%llu failed=%llu size=%llu seconds=%.3f rate=%.1f/s\n",
              static_cast<unsigned long long>(sim->sent.load()),
              static_cast<unsigned long long>(sim->failed.load()),
              static_cast<unsigned long long>(bytes), secs,
              secs > 0 ? sim->sent.load() / secs : 0.0);
  std::fflush(stdout);
  return 0;
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  Sim sim;
  CLI::App app{
      "dlgp_sim: a device gateway that serves simulated tags.\n"
      "Registers under the DLGP service name on the local node (TAVRO_NODE), answers\n"
      "GET requests with GET replies every frequency (tenths of a second; 0: once) and\n"
      "declarations with UNS replies when a value changes, sent to the reply\n"
      "destination (GET) or declared address (DECL) that the request names.\n"
      "Tag name prefixes choose the value: CNT. 32-bit counter (+1 per reply),\n"
      "I16. 16-bit counter, RAMP. 32-bit float ramp (+1/s), SIN. 32-bit float sine\n"
      "(60 s period, amplitude 100), DBL. 64-bit float clock (seconds of the day),\n"
      "STR. text that changes every 10 s; any other name is a RAMP.\n"
      "Polls are kept in the state file, so a restarted gateway polls again.\n"
      "--record FILE appends one line per reply made (time, list, requester, reply\n"
      "number, transaction number, whether the send succeeded) and the totals at exit.\n"
      "SIGTERM or SIGINT ends it. See docs/dlgp_sim.md."};
  app.set_version_flag("--version", TavroVersionLine("dlgp_sim"),
                       "print the version and commit of this build");
  app.add_option("service", sim.opt.service, "DLGP service name (upper-cased, as store_process does)")
      ->required();
  app.add_option("--state", sim.opt.state,
                 "state file (default: setting dlgp_sim_state, else "
                 "<data dir>dlgp_sim_<SERVICE>.state)");
  app.add_option("--timeout", sim.opt.timeout, "send time-out in tenths of a second")
      ->check(CLI::Range(1, 36000))
      ->capture_default_str();
  sim.opt.window = static_cast<int32_t>(tavro::settings::dlgp_sim_window());
  app.add_option("--window", sim.opt.window,
                 "replies in flight per destination on its stream (default: setting "
                 "dlgp_sim_window, else 256); 0 sends one at a time, each waiting for its "
                 "acknowledgement")
      ->check(CLI::Range(0, 65536))
      ->capture_default_str();
  app.add_option("--string-size", sim.opt.stringSize, "bytes of each STR. tag")
      ->check(CLI::Range(2, 1 << 20))
      ->capture_default_str();
  auto *load = app.add_option("--load", sim.opt.load,
                              "load mode: answer the first GET request N times as fast as the "
                              "acknowledgements allow, print the rate and end");
  app.add_option("--size", sim.opt.size,
                 "load mode: bytes of each reply (STR. tags of the request are sized to it)")
      ->needs(load);
  app.add_option("--record", sim.opt.record,
                 "append one line per reply made to FILE, and the totals at exit "
                 "(format in docs/dlgp_sim.md); replies are then sent one at a time (--window 0)");
  app.add_option("--rate", sim.opt.rate,
                 "send every periodic poll's replies N times a second (1 to 1000, period in "
                 "whole milliseconds) in place of the frequency its request names")
      ->check(CLI::Range(1, 1000));
  tavro::WarnAboutSettings("dlgp_sim");
  CLI11_PARSE(app, argc, argv);

  sim.opt.service = upper(sim.opt.service);
  if (sim.opt.service.empty() || sim.opt.service.size() > 31) {
    std::fprintf(stderr, "dlgp_sim: the service name must have 1 to 31 characters\n");
    return 1;
  }
  if (sim.opt.state.empty()) sim.opt.state = tavro::settings::dlgp_sim_state();
  if (sim.opt.state.empty())
    sim.opt.state = tavro::data_dir() + "dlgp_sim_" + sim.opt.service + ".state";

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::string error;
  if (!sim.opt.record.empty() && !sim.record.Open(sim.opt.record, &error)) {
    std::fprintf(stderr, "dlgp_sim: %s\n", error.c_str());
    return 1;
  }
  StatusBlock blk;
  TAVRO_SERVER_INIT(0, sim.opt.service.c_str(), &sim.self, &blk);
  if (tavro_failed(&blk)) {
    char *text = nullptr;
    StatusBlock spare;
    TAVRO_ERR_FMTBLK("dlgp_sim", &blk, &text, &spare);
    std::fprintf(stderr, "dlgp_sim: cannot register %s: %s\n", sim.opt.service.c_str(),
                 text ? text : "");
    return 1;
  }
  if (!sim.polls.Load(sim.opt.state, &error))
    logLine(sim, "dlgp_sim: state file not used: " + error);
  else if (!error.empty())
    logLine(sim, "dlgp_sim: state journal cut short: " + error);
  logLine(sim, "dlgp_sim: serving " + sim.opt.service + " with " +
                   std::to_string(sim.polls.Size()) + " poll(s) from " + sim.opt.state);

  if (sim.opt.window < 0 || sim.opt.window > 65536) {
    std::fprintf(stderr, "dlgp_sim: the window must be 0 to 65536\n");
    return 1;
  }
  // A line of the record says how that reply's send ended, which a stream
  // knows only later: a recording gateway sends one at a time.
  if (!sim.opt.record.empty()) sim.opt.window = 0;
  if (sim.opt.window > 0)
    sim.streams = std::make_unique<ReplyStreams>(
        sim.opt.window, sim.opt.timeout, &sim.sent, &sim.failed,
        [&sim](const std::string &text) { logLine(sim, text); });
  std::thread receiver(receiveLoop, &sim);
  int rc = sim.opt.load > 0 ? loadLoop(&sim) : (serveLoop(&sim), 0);
  gStop = 1;
  receiver.join();
  sim.streams.reset();
  if (sim.opt.load == 0) saveState(sim);
  TAVRO_SERVER_EXIT(&blk);
  std::string totals = sim.record.Close();
  if (!sim.opt.record.empty()) {
    std::printf("dlgp_sim %s\n", totals.c_str());
    std::fflush(stdout);
  }
  return rc;
}
