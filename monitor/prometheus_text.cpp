/*
 * Turns a snapshot into metrics text, appending everything to one string. Per-destination metrics
 * are rows of a table, each pairing a name and help text with a function that picks the figure;
 * build, process and disk metrics have functions of their own. All go through header and then
 * sample, so a metric's HELP and TYPE lines precede its values. Node, service, version and commit
 * pass through PrometheusLabelValue before they enter a label, since sample writes labels as
 * given.
 */
#include "monitor/prometheus_text.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace {

// One row of the per-destination table. The value reader is a plain function pointer, so the
// lambdas in the table must capture nothing.
struct DestinationMetric {
  const char *name;
  const char *type;
  const char *help;
  int64_t (*value)(const DestinationFigures &d);
  // A figure that is not known (a negative value) gives no sample.
  bool mayBeUnknown = false;
};

// Output follows the order of the rows. A row without the last field gets mayBeUnknown false, so
// its function should return zero or more: the age row turns a negative age into 0 itself, while
// the two estimates set the flag and lose their sample instead.
const DestinationMetric kDestinationMetrics[] = {
    {"tavro_store_queue_records", "gauge", "Records queued for the destination now.",
     [](const DestinationFigures &d) { return d.records; }},
    {"tavro_store_queue_bytes", "gauge",
     "Bytes queued for the destination now, record frames included.",
     [](const DestinationFigures &d) { return d.bytes; }},
    {"tavro_store_oldest_record_age_seconds", "gauge",
     "Age of the oldest queued record of the destination; 0 when none is queued.",
     [](const DestinationFigures &d) { return d.oldestAgeSeconds < 0 ? 0 : d.oldestAgeSeconds; }},
    {"tavro_store_records_stored_total", "counter",
     "Records queued for the destination since start-up.",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.stored); }},
    {"tavro_store_records_forwarded_total", "counter",
     "Records sent to the destination and acknowledged since start-up.",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.forwarded); }},
    {"tavro_store_records_dropped_by_age_total", "counter",
     "Records dropped unsent because they were older than the maximum time in queue.",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.droppedByAge); }},
    {"tavro_store_records_refused_total", "counter",
     "Replies for the destination left unstored (disk full, write error), refused to be sent "
     "again.",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.refused); }},
    {"tavro_store_records_dropped_total", "counter",
     "Replies dropped for the destination alone (its queue at its size limit, too large).",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.dropped); }},
    {"tavro_store_send_failures_total", "counter",
     "Failed sends to the destination; every retry of a record counts.",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.sendFailures); }},
    {"tavro_store_snf_episode_active", "gauge",
     "1 while a store-and-forward episode of the destination is active.",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.episodeActive); }},
    {"tavro_store_forwarding_paused", "gauge",
     "1 while forwarding to the destination is paused (collaborative pause).",
     [](const DestinationFigures &d) { return static_cast<int64_t>(d.paused); }},
    {"tavro_store_queue_limit_bytes", "gauge",
     "The size limit of the destination's queue (-MAXQUEUEFILESIZE); 0 when it has none.",
     [](const DestinationFigures &d) { return d.limitBytes; }},
    {"tavro_store_queue_seconds_to_full", "gauge",
     "Estimated seconds until the queue's limit or the disk's reserve is reached at the "
     "queue's growth over the last minute; no sample while the queue does not grow.",
     [](const DestinationFigures &d) { return d.live.secondsToFull; }, true},
    {"tavro_store_drain_seconds", "gauge",
     "Estimated seconds to forward the present backlog at the last catch-up rate; no sample "
     "before a catch-up was seen.",
     [](const DestinationFigures &d) { return d.live.drainSeconds; }, true},
};

// Writes help as it stands, so a help text must hold no line feed or backslash. Called once per
// metric, before its samples: the format allows one HELP and one TYPE line for a name.
void header(std::string *out, const char *name, const char *type, const char *help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// labels is the finished text between the braces, values already escaped, or empty for a metric
// without labels. With labels kind="x" and value 7, the name is followed by {kind="x"} 7.
void sample(std::string *out, const char *name, const std::string &labels, uint64_t value) {
  char number[32];
  // The longest uint64_t has 20 digits; with the space, the line feed and the terminating zero
  // that is 23 bytes of the 32.
  std::snprintf(number, sizeof number, " %" PRIu64 "\n", value);
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += number;
}

void processMetrics(const ProcessFigures &p, std::string *out) {
  header(out, "tavro_store_received_total", "counter",
         "Messages received since start-up, by kind.");
  // One metric with a sample per kind, told apart by label. k serves both as enum value and as
  // array index, so the kinds must run from 0 without gaps up to kCount.
  for (int32_t k = 0; k < static_cast<int32_t>(ReceivedKind::kCount); ++k)
    sample(out, "tavro_store_received_total",
           std::string("kind=\"") + ReceivedKindName(static_cast<ReceivedKind>(k)) + "\"",
           p.received[k]);
  header(out, "tavro_store_rejected_total", "counter",
         "Received messages not taken: refused requests, unknown or unexpected types, senders "
         "turned away, replies refused before queueing.");
  sample(out, "tavro_store_rejected_total", "", p.rejected);
  header(out, "tavro_store_receive_queue_refusals_total", "counter",
         "Messages refused because the receive queue was full; their senders' sends failed.");
  sample(out, "tavro_store_receive_queue_refusals_total", "", p.receiveQueueRefusals);
  header(out, "tavro_store_list_saves_total", "counter", "List files written since start-up.");
  sample(out, "tavro_store_list_saves_total", "", p.listSaves);
  header(out, "tavro_store_replies_dropped_no_entry_total", "counter",
         "Replies dropped for a destination that could get no store list entry (a name that "
         "cannot make a store file name, every slot in use).");
  sample(out, "tavro_store_replies_dropped_no_entry_total", "", p.droppedNoEntry);
}

// Which build runs and since when: the build as a gauge of 1 whose labels
// carry the version and commit (joined onto other series by a query), the
// start as a time, so that a restart shows as a step.
void buildMetrics(const Snapshot &s, std::string *out) {
  header(out, "tavro_store_build_info", "gauge",
         "Always 1; the labels name the version and commit of the running build.");
  sample(out, "tavro_store_build_info",
         "version=\"" + PrometheusLabelValue(s.version) + "\",commit=\"" +
             PrometheusLabelValue(s.commit) + "\"",
         1);
  header(out, "tavro_store_start_time_seconds", "gauge",
         "When the store process started, seconds since 1970.");
  sample(out, "tavro_store_start_time_seconds", "", s.startTime);
  header(out, "tavro_store_uptime_seconds", "gauge", "Seconds since the store process started.");
  // Subtracts only when the time is past a known start, as sample takes an unsigned value: with a
  // start at 1000 and the clock set back to 990, the -10 would become a huge number, so 0 is
  // written.
  sample(out, "tavro_store_uptime_seconds", "",
         s.time > s.startTime && s.startTime != 0 ? s.time - s.startTime : 0);
}

// The file system of the store queues: what an alert on the disk needs
// (free against the reserve), and the store's own estimate.
void diskMetrics(const DiskFigures &disk, std::string *out) {
  struct {
    const char *name, *help;
    int64_t value;
  } const rows[] = {
      {"tavro_store_disk_free_bytes",
       "Free bytes of the store queues' file system (to an unprivileged writer).", disk.freeBytes},
      {"tavro_store_disk_total_bytes", "Size of the store queues' file system in bytes.",
       disk.totalBytes},
      {"tavro_store_disk_reserve_bytes",
       "Free bytes kept (queue_min_free_mb): appends are refused below this.", disk.reserveBytes},
      {"tavro_store_disk_seconds_to_full",
       "Estimated seconds until the free bytes reach the reserve at the growth of every "
       "growing queue over the last minute; no sample while none grows.",
       disk.secondsToFull},
  };
  for (const auto &r : rows) {
    header(out, r.name, "gauge", r.help);
    // An unknown figure, such as the -1 of a failed statvfs, keeps its HELP and TYPE lines but
    // gets no sample, so that it is not read as zero bytes.
    if (r.value >= 0) sample(out, r.name, "", static_cast<uint64_t>(r.value));
  }
}

}  // namespace

std::string PrometheusLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and print as two hex digits; a
  // negative char would be sign-extended.
  for (unsigned char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      // Byte 0xe9 gives two backslashes, x, e and 9: five characters and the terminating zero,
      // within the 8. A two-byte UTF-8 letter comes out as two such groups.
      std::snprintf(hex, sizeof hex, "\\\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PrometheusText(const Snapshot &snapshot) {
  std::string out;
  std::vector<std::string> labels;
  // labels[i] belongs to destinations[i]; built once here because every row of the table needs the
  // same label text again.
  labels.reserve(snapshot.destinations.size());
  for (const DestinationFigures &d : snapshot.destinations)
    labels.push_back("node=\"" + PrometheusLabelValue(d.node) + "\",service=\"" +
                     PrometheusLabelValue(d.service) + "\"");
  buildMetrics(snapshot, &out);
  header(&out, "tavro_store_destinations", "gauge", "Destinations with a store queue.");
  sample(&out, "tavro_store_destinations", "", snapshot.destinations.size());
  for (const DestinationMetric &m : kDestinationMetrics) {
    header(&out, m.name, m.type, m.help);
    // Metric outside, destination inside: the format wants all samples of one metric in one group
    // under its header.
    for (size_t i = 0; i < snapshot.destinations.size(); ++i) {
      int64_t v = m.value(snapshot.destinations[i]);
      if (v < 0 && m.mayBeUnknown) continue;
      sample(&out, m.name, labels[i], static_cast<uint64_t>(v));
    }
  }
  processMetrics(snapshot.process, &out);
  diskMetrics(snapshot.disk, &out);
  return out;
}
