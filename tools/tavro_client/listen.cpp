// tavro_client listen: registers a service, takes the GET and UNS replies
// that reach it, writes one line per reply to the record file and checks
// them as they come: order of transaction numbers, duplicates, gaps in
// the gateway's counters (CNT.* tags step by one per reply), and the time
// from when the gateway made a reply to its receipt.
//
// A reply is acknowledged to its sender when the next one is received, so
// each line is written and flushed before that: what the sender counts as
// delivered is on file. When a line cannot be written the listener ends
// without acknowledging, and the sender sends the reply again.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tavro/reply_tags.h"
#include "tools/tavro_client/commands.h"

namespace {

constexpr size_t kMaxValueText = 1024;

std::atomic<int> gStop{0};
void on_signal(int) { gStop = 1; }

struct ListenArgs {
  std::string service = kClientService;
  std::string record;
  bool resume = false;
  uint64_t count = 0;
  double seconds = 0;
  bool quiet = false;
  int32_t hold_ms = 0;  // a slow client: each reply is taken this much later
};

// One received reply, as the record file holds it.
struct Reply {
  std::string kind;  // GET or UNS
  uint32_t trans = 0;
  int32_t list = 0;
  std::string src;  // node/service of the message source
  std::vector<std::pair<std::string, std::string>> tags;
  uint64_t rx_ms = 0;  // receive time, milliseconds of the wall clock
};

// Bytes outside printable ASCII, blanks, '%' and '=' become %XX, so a line
// keeps its shape whatever a name or text holds.
std::string escaped(const char *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && out.size() < kMaxValueText; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c > ' ' && c < 0x7f && c != '%' && c != '=') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() >= kMaxValueText) out += "~";
  return out;
}

std::string hex_bytes(const char *p, size_t n) {
  std::string out = "0x";
  for (size_t i = 0; i < n && out.size() < kMaxValueText; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(p[i]));
    out += hex;
  }
  if (out.size() >= kMaxValueText) out += "~";
  return out;
}

// A tag's value as one word of the record line.
std::string value_text(const ReplyTagValue &v) {
  char text[48];
  switch (v.form) {
    case ReplyTagValue::Form::kInteger:
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.integer));
      return text;
    case ReplyTagValue::Form::kReal:
      std::snprintf(text, sizeof text, v.type == TAVRO_DT_FLOAT ? "%.9g" : "%.17g", v.real);
      return text;
    case ReplyTagValue::Form::kText: return escaped(v.bytes.data(), v.bytes.size());
    case ReplyTagValue::Form::kBytes: return hex_bytes(v.bytes.data(), v.bytes.size());
    default: return "?";
  }
}

uint64_t now_ms() {
  TavroTime t;
  TAVRO_SERVER_GETTIME(&t);
  return static_cast<uint64_t>(t.seconds) * 1000 + t.fraction;
}

std::string field(const char (&f)[TAVRO_NAME_LEN]) {
  return std::string(f, strnlen(f, TAVRO_NAME_LEN));
}

// Reads a GET or UNS reply; false when it does not parse.
bool decode(char *msg, Reply *r) {
  ReplyTags t;
  if (!DecodeReplyTags(msg, TAVRO_SERVER_MSGSIZE(msg), &t)) return false;
  r->kind = t.transType == TAVRO_TT_UNS ? "UNS" : "GET";
  r->trans = t.trans;
  r->list = t.listId;
  r->src = escaped(t.src.node, strnlen(t.src.node, TAVRO_NAME_LEN)) + "/" +
           escaped(t.src.service, strnlen(t.src.service, TAVRO_NAME_LEN));
  for (const ReplyTagValue &v : t.tags)
    r->tags.emplace_back(escaped(v.name.data(), v.name.size()), value_text(v));
  return true;
}

std::string rx_text(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03u", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned>(ms % 1000));
  return text;
}

std::string line_of(uint64_t n, const Reply &r) {
  std::string line = "n=" + std::to_string(n) + " rx=" + rx_text(r.rx_ms) + " kind=" + r.kind +
                     " trans=" + std::to_string(r.trans) + " list=" + std::to_string(r.list) +
                     " src=" + r.src + " tags=" + std::to_string(r.tags.size());
  for (const auto &t : r.tags) line += " " + t.first + "=" + t.second;
  return line;
}

// The reverse of line_of; false for a line that is not a record. The
// words up to tags= are the head (files written before rx= came have none).
bool parse_line(const std::string &line, uint64_t *n, Reply *r) {
  std::istringstream in(line);
  std::string tok;
  std::map<std::string, std::string> head;
  while (!head.count("tags") && head.size() < 8 && in >> tok) {
    size_t eq = tok.find('=');
    if (eq == std::string::npos) return false;
    head[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  if (!head.count("tags") || !head.count("n") || !head.count("trans") || !head.count("list"))
    return false;
  char *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
  *n = std::strtoull(head["n"].c_str(), &e1, 10);
  r->trans = static_cast<uint32_t>(std::strtoul(head["trans"].c_str(), &e2, 10));
  r->list = static_cast<int32_t>(std::strtol(head["list"].c_str(), &e3, 10));
  if (*e1 || *e2 || *e3) return false;
  r->kind = head["kind"];
  r->src = head["src"];
  while (in >> tok) {
    size_t eq = tok.find('=');
    if (eq == std::string::npos) return false;
    r->tags.emplace_back(tok.substr(0, eq), tok.substr(eq + 1));
  }
  return true;
}

// Milliseconds from the making of a reply to its receipt: a reply's
// transaction number is its gateway's wall clock in milliseconds (cut to
// 32 bits) when it was made, and the store service stores it as it comes,
// so this is the time from its store time to its receipt. Kept as counts
// per millisecond value, so a long run holds as many as it has values.
class Latency {
 public:
  void Add(int32_t ms) {
    counts_[ms]++;
    n_++;
  }
  uint64_t Count() const { return n_; }
  // The value at fraction q of the sorted values (0: the least).
  int32_t Quantile(double q) const {
    if (n_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n_ - 1)), seen = 0;
    for (const auto &c : counts_) {
      seen += c.second;
      if (seen > rank) return c.first;
    }
    return counts_.rbegin()->first;
  }

 private:
  std::map<int32_t, uint64_t> counts_;
  uint64_t n_ = 0;
};

// The checks over the replies, per list id: transaction numbers of one
// gateway only grow, so a smaller one is out of order and a repeated one
// a duplicate; a counter that skips values is a gap.
class Tracker {
 public:
  struct Figures {
    uint64_t received = 0, get = 0, uns = 0, duplicates = 0, out_of_order = 0, gaps = 0,
             missing = 0, from_store = 0, from_forward = 0, from_other = 0;
  };

  void Observe(const Reply &r) {
    figures_.received++;
    if (r.rx_ms != 0)
      latency_.Add(static_cast<int32_t>(static_cast<uint32_t>(r.rx_ms) - r.trans));
    (r.kind == "UNS" ? figures_.uns : figures_.get)++;
    if (ends_with(r.src, "_ST"))
      figures_.from_store++;
    else if (ends_with(r.src, "_FW"))
      figures_.from_forward++;
    else
      figures_.from_other++;
    List &l = lists_[r.list];
    if (!l.seen.insert(r.trans).second) {
      figures_.duplicates++;
      return;
    }
    bool late = l.any && r.trans < l.last_trans;
    if (late)
      figures_.out_of_order++;
    else
      l.last_trans = r.trans;
    l.any = true;
    for (const auto &t : r.tags) Counter(&l, t.first, t.second, late);
  }

  void ResetFigures() {
    figures_ = Figures();
    latency_ = Latency();
  }
  const Figures &figures() const { return figures_; }
  const Latency &latency() const { return latency_; }

 private:
  struct List {
    bool any = false;
    uint32_t last_trans = 0;
    std::set<uint32_t> seen;
    std::map<std::string, int64_t> counters;
  };

  void Counter(List *l, const std::string &name, const std::string &value, bool late) {
    if (name.rfind("CNT.", 0) != 0) return;
    char *end = nullptr;
    int64_t v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') return;
    auto it = l->counters.find(name);
    if (it == l->counters.end()) {
      l->counters[name] = v;
      return;
    }
    if (v > it->second + 1) {
      figures_.gaps++;
      figures_.missing += static_cast<uint64_t>(v - it->second - 1);
    } else if (v <= it->second && !late) {
      figures_.out_of_order++;
    }
    if (v > it->second) it->second = v;
  }

  std::map<int32_t, List> lists_;
  Figures figures_;
  Latency latency_;
};

// Feeds the lines of an earlier run to the tracker; returns the last n.
uint64_t replay(const std::string &path, Tracker *tracker) {
  std::ifstream in(path);
  std::string line;
  uint64_t last = 0;
  while (std::getline(in, line)) {
    uint64_t n = 0;
    Reply r;
    if (!parse_line(line, &n, &r)) continue;
    tracker->Observe(r);
    last = n;
  }
  tracker->ResetFigures();
  return last;
}

void print_summary(const ListenArgs &a, const Tracker &t, uint64_t malformed, uint64_t other) {
  const Tracker::Figures &f = t.figures();
  const Latency &l = t.latency();
  std::printf(
      "summary: service=%s received=%llu get=%llu uns=%llu duplicates=%llu out_of_order=%llu "
      "gaps=%llu missing=%llu from_store=%llu from_forward=%llu from_other=%llu "
      "malformed=%llu other=%llu latency_ms_min=%d latency_ms_p50=%d latency_ms_p99=%d "
      "latency_ms_max=%d\n",
      a.service.c_str(), static_cast<unsigned long long>(f.received),
      static_cast<unsigned long long>(f.get), static_cast<unsigned long long>(f.uns),
      static_cast<unsigned long long>(f.duplicates),
      static_cast<unsigned long long>(f.out_of_order), static_cast<unsigned long long>(f.gaps),
      static_cast<unsigned long long>(f.missing), static_cast<unsigned long long>(f.from_store),
      static_cast<unsigned long long>(f.from_forward),
      static_cast<unsigned long long>(f.from_other), static_cast<unsigned long long>(malformed),
      static_cast<unsigned long long>(other), l.Quantile(0), l.Quantile(0.5), l.Quantile(0.99),
      l.Quantile(1));
  std::fflush(stdout);
}

int run_listen(const ListenArgs &a) {
  if (a.service.empty() || a.service.size() >= TAVRO_NAME_LEN)
    return complain("--service must have 1 to 31 characters");
  Tracker tracker;
  uint64_t n = 0;
  if (a.resume && !a.record.empty()) n = replay(a.record, &tracker);
  FILE *record = nullptr;
  if (!a.record.empty()) {
    record = std::fopen(a.record.c_str(), "a");
    if (record == nullptr)
      return complain("cannot open " + a.record + ": " + std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  StatusBlock blk;
  ServiceAddress self;
  TAVRO_SERVER_INIT(0, a.service.c_str(), &self, &blk);
  if (tavro_failed(&blk)) {
    if (record) std::fclose(record);
    return complain("cannot register " + a.service + ": " + block_reason(blk));
  }
  std::printf("listening as %s/%s\n", field(self.node).c_str(), field(self.service).c_str());
  std::fflush(stdout);

  auto start = std::chrono::steady_clock::now();
  uint64_t malformed = 0, other = 0;
  while (!gStop) {
    if (a.count > 0 && tracker.figures().received >= a.count) break;
    if (a.seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
            a.seconds)
      break;
    char *msg = nullptr;
    int32_t len = TAVRO_SERVER_RECEIVE(100, &msg, &blk);
    if (len <= 0 || msg == nullptr) continue;
    uint32_t type = TAVRO_SERVER_TRANSTYPE(msg);
    if (TAVRO_SERVER_MSGTYPE(msg) != TAVRO_MT_REPLY ||
        (type != TAVRO_TT_GET && type != TAVRO_TT_UNS)) {
      other++;
      continue;
    }
    Reply r;
    r.rx_ms = now_ms();
    if (!decode(msg, &r)) {
      malformed++;
      std::fprintf(stderr, "tavro_client: reply %u does not parse; not recorded\n",
                   TAVRO_SERVER_TRANSNUM(msg));
      continue;
    }
    tracker.Observe(r);
    std::string line = line_of(++n, r);
    if (record && (std::fprintf(record, "%s\n", line.c_str()) < 0 || std::fflush(record) != 0)) {
      // Ends without acknowledging this reply, so it is sent again.
      int err = errno;
      std::fclose(record);
      return complain("cannot write " + a.record + ": " + std::strerror(err));
    }
    if (!a.quiet) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    // The reply is acknowledged at the next receive, so its sender waits
    // this long too.
    if (a.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.hold_ms));
  }
  TAVRO_SERVER_EXIT(&blk);
  if (record) std::fclose(record);
  print_summary(a, tracker, malformed, other);
  return 0;
}

}  // namespace

void add_listen_command(CLI::App &app, int *status) {
  auto a = std::make_shared<ListenArgs>();
  CLI::App *sub = app.add_subcommand(
      "listen",
      "Register a service and receive the GET and UNS replies sent to it; print (and with "
      "--record, append to a file) one line per reply with its receive time, and at the end a "
      "summary of order, duplicates, counter gaps and the latency from the making (and "
      "storing) of each reply to its receipt. Ends on --count, --seconds, SIGTERM or SIGINT; "
      "exit 0, or 1 when it could not register or write the record");
  sub->add_option("--service", a->service, "service name to register on this node")
      ->capture_default_str();
  CLI::Option *record = sub->add_option(
      "--record", a->record, "file the lines are appended to (format in docs/operations.md)");
  sub->add_flag("--resume", a->resume,
                "read the --record file first, so the checks go on across a restart")
      ->needs(record);
  sub->add_option("--count", a->count, "end after N replies")->check(CLI::PositiveNumber);
  sub->add_option("--seconds", a->seconds, "end after S seconds")->check(CLI::PositiveNumber);
  sub->add_flag("--quiet", a->quiet, "print only the summary");
  sub->add_option("--hold-ms", a->hold_ms,
                  "hold each reply this many milliseconds before taking the next, as a slow "
                  "client does (its sender waits as long)")
      ->check(CLI::Range(0, 10000));
  sub->callback([a, status] { *status = run_listen(*a); });
}
