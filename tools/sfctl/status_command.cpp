// sfctl status: one look at a store process: its lists and queues from the
// files (as sfctl lists and sfctl queues read them), the age of the queue
// status file, and, when the monitoring endpoint is on, its live figures.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <sstream>
#include <string>

#include "platform/tavro/setting_table.h"
#include "tools/sfctl/commands.h"
#include "tools/sfctl/live_status.h"
#include "tools/sfctl/output.h"

namespace {

// A /status answer larger than this is refused; a store process's is some
// hundred bytes per destination.
constexpr size_t kMaxStatusBytes = 64u << 20;

// The parsed options of one run. An empty storeDir means the data directory, an empty monitor
// means the settings decide.
struct StatusArgs {
  std::string dataDir;
  std::string storeDir;
  std::string monitor;
  bool json = false;
};

// The endpoint: --monitor, else the settings monitor_port and
// monitor_address of a store process on this machine; "" when neither.
std::string monitorUrl(const StatusArgs &a) {
  if (!a.monitor.empty()) {
    std::string url = a.monitor;
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
  }
  int64_t port = tavro::settings::monitor_port();
  // A port outside 1 to 65535 counts as no endpoint; the caller then leaves out the live part
  // without calling it a failure.
  if (port <= 0 || port > 65535) return "";
  std::string address = tavro::settings::monitor_address();
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return "http://" + address + ":" + std::to_string(port);
}

// GET URL/status; false with *error.
bool fetchStatus(const std::string &url, std::string *body, std::string *error) {
  if (url.rfind("http://", 0) != 0) {
    *error = url + ": the monitoring endpoint is given as http://HOST:PORT";
    return false;
  }
  httplib::Client client(url);
  if (!client.is_valid()) {
    *error = url + ": not an address of the form http://HOST:PORT";
    return false;
  }
  // Two seconds to connect and five for a read, so that an endpoint that hangs does not hold up
  // the figures from the files for long.
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  bool tooLarge = false;
  auto res = client.Get("/status", [&](const char *data, size_t n) {
    // Checked before appending, so body never grows past the limit. The assignment yields true and
    // its negation returns false, which makes httplib abort the transfer.
    if (body->size() + n > kMaxStatusBytes) return !(tooLarge = true);
    body->append(data, n);
    return true;
  });
  // Must be tested before res: the aborted transfer also leaves res without a response, and the
  // message would then say the endpoint cannot be reached.
  if (tooLarge) {
    *error = url + "/status: the answer is larger than 64 MiB";
    return false;
  }
  if (!res) {
    *error = url + "/status: cannot be reached (" + httplib::to_string(res.error()) + ")";
    return false;
  }
  // The body has been collected whatever the HTTP status, so on this failure it may hold an error
  // page; callers use it only after true.
  if (res->status != 200) {
    *error = url + "/status: answered HTTP " + std::to_string(res->status);
    return false;
  }
  return true;
}

// The free and total bytes of the file system of dir, null each when
// statvfs cannot say.
void addDiskRoom(const std::string &dir, Item *files) {
  struct statvfs vfs;
  // f_bavail counts the blocks open to unprivileged processes, so the free figure can be lower
  // than what root could use. Both counts are in units of f_frsize: 1000 blocks of 4096 give
  // 4096000 bytes. The casts make the product 64 bits wide.
  bool ok = ::statvfs(dir.c_str(), &vfs) == 0;
  (*files)["disk_free_bytes"] =
      ok ? Item(static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize)) : Item();
  (*files)["disk_total_bytes"] =
      ok ? Item(static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize)) : Item();
}

// The "updated" time of queue_status.json, or null.
Item statusFileUpdated(const std::string &dataDir) {
  // The name is joined without a separator, so dataDir has to end in a slash.
  std::ifstream in(dataDir + "queue_status.json");
  if (!in) return Item();
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, text that does not parse gives a discarded value, which is not an object;
  // an empty or half-written file therefore ends as null, like a missing one.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("updated") || !j["updated"].is_number_integer()) return Item();
  return Item(j["updated"].get<int64_t>());
}

// Condenses one service's list files to a count per kind, with an extra "_error" key for a file
// that has an error. *damaged is only ever set here, not cleared, so one flag can gather the
// result over all services.
Item listSummary(const Item &service, bool *damaged) {
  Item out{{"service", service["service"]}};
  for (const Item &f : service["files"]) {
    std::string kind = f["kind"];
    // Null stands for a file that does not exist, which keeps it apart from an existing file with
    // 0 entries.
    out[kind] = f["exists"].get<bool>() ? Item(f["entries"].size()) : Item();
    if (f.contains("error")) {
      out[kind + "_error"] = f["path"].get<std::string>() + ": " + f["error"].get<std::string>();
      *damaged = true;
    }
  }
  return out;
}

// Adds up the per-queue items into one total. *damaged is set for a queue with an error, an
// unreadable one or one with damaged segments, and otherwise left as it was.
Item queueSummary(const Item &queues, bool *damaged) {
  // -1 means no age seen yet and becomes null in the result; ages of 40, null and 90 give 90.
  int64_t records = 0, bytes = 0, damagedSegments = 0, unreadable = 0, oldest = -1;
  int64_t warning = 0, full = 0;
  for (const Item &q : queues) {
    if (q.contains("error")) *damaged = true;
    // A queue without a record count adds nothing to the sums, but is still part of the "queues"
    // figure, which is the size of the whole array.
    if (!q.contains("records")) {
      ++unreadable;
      continue;
    }
    records += q["records"].get<int64_t>();
    bytes += q["bytes"].get<int64_t>();
    damagedSegments += q["damaged"].get<int64_t>();
    if (q["oldest_age_s"].is_number()) oldest = std::max(oldest, q["oldest_age_s"].get<int64_t>());
    // The two states are counted apart: a queue in state 2 adds to "full" and not to
    // "above_warning".
    if (q["state"].is_number() && q["state"].get<int64_t>() == 1) ++warning;
    if (q["state"].is_number() && q["state"].get<int64_t>() == 2) ++full;
  }
  if (damagedSegments > 0 || unreadable > 0) *damaged = true;
  return Item{{"queues", queues.size()},
              {"records", records},
              {"bytes", bytes},
              {"oldest_age_s", oldest < 0 ? Item() : Item(oldest)},
              {"above_warning", warning},
              {"full", full},
              {"unreadable", unreadable},
              {"damaged_segments", damagedSegments}};
}

// Prints one line per part, each led by a word that names it. A failed live query leaves no line
// here, as runStatus has already reported it through complain.
void printText(const Item &doc) {
  std::printf("status %s\n", itemWords(doc["files"]).c_str());
  for (const Item &l : doc["lists"]) std::printf("lists %s\n", itemWords(l).c_str());
  std::printf("queues %s\n", itemWords(doc["queues"]).c_str());
  if (!doc.contains("live")) return;
  const Item &live = doc["live"];
  // live is const, and on a const item [] does not create a missing key, so every key read here
  // has to be present in what liveFigures returned.
  Item head{{"url", doc["monitor"]}, {"store_service", live["store_service"]},
            {"time", live["time"]}};
  // The nested counters are flattened into the head line; "received_" keeps their names apart,
  // while the rates keep their own keys and would replace an entry of the same name.
  for (auto it = live["received"].begin(); it != live["received"].end(); ++it)
    head["received_" + it.key()] = it.value();
  for (auto it = live["rates"].begin(); it != live["rates"].end(); ++it)
    head[it.key()] = it.value();
  std::printf("live %s\n", itemWords(head).c_str());
  std::printf("live disk %s\n", itemWords(live["disk"]).c_str());
  for (const Item &d : live["destinations"]) std::printf("live %s\n", itemWords(d).c_str());
}

// Gathers the file figures first, then the live ones, and prints once at the end. A missing data
// directory or a failure of queueItems as a whole ends the run without a document; damage or a
// failed live query still prints everything gathered and shows in the exit code 1.
int runStatus(const StatusArgs &a) {
  std::string dataDir = data_dir_or_setting(a.dataDir);
  std::string storeDir = a.storeDir.empty() ? dataDir : data_dir_or_setting(a.storeDir);
  struct stat st;
  if (::stat(dataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    complain(dataDir + ": no such directory");
    return 1;
  }
  bool damaged = false;
  Item lists = Item::array();
  for (const Item &s : serviceListItems(dataDir)) lists.push_back(listSummary(s, &damaged));
  std::string error;
  Item queues = queueItems(dataDir, storeDir, &error);
  if (!error.empty()) {
    complain(error);
    return 1;
  }
  // An error in a single queue is reported and the run goes on, unlike the error above, which
  // stops it.
  for (const Item &q : queues)
    if (q.contains("error")) complain(q["error"].get<std::string>());
  Item updated = statusFileUpdated(dataDir);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The age is held at 0 when the file's time lies ahead of this clock: updated 1005 at now 1000
  // gives 0, not -5. Without a usable time it is null.
  Item doc{{"files", Item{{"data_dir", dataDir},
                          {"store_dir", storeDir},
                          {"status_file_age_s",
                           updated.is_null() ? Item() : Item(std::max<int64_t>(
                                                            0, now - updated.get<int64_t>()))}}},
           {"lists", lists},
           {"queues", queueSummary(queues, &damaged)}};
  // Measured on the store directory, which may lie on another file system than the data directory.
  addDiskRoom(storeDir, &doc["files"]);
  // These names must match the kinds listSummary builds its "_error" keys from; a new kind needs
  // an entry here for its error to be printed.
  for (const Item &l : lists)
    for (const char *kind : {"scan", "unsol", "store"})
      if (l.contains(std::string(kind) + "_error"))
        complain(l[std::string(kind) + "_error"].get<std::string>());
  std::string url = monitorUrl(a);
  bool liveFailed = false;
  if (!url.empty()) {
    doc["monitor"] = url;
    std::string body;
    Item live;
    // The second call runs only when the fetch succeeded, so error holds the message of whichever
    // step failed.
    if (fetchStatus(url, &body, &error) && liveFigures(body, &live, &error)) {
      doc["live"] = live;
    } else {
      // The messages of fetchStatus already start with the URL; this adds it to those that do not,
      // so that it appears once.
      if (error.find(url) != 0) error = url + "/status: " + error;
      complain(error);
      doc["live_error"] = error;
      liveFailed = true;
    }
  }
  if (a.json) printJson(doc);
  else printText(doc);
  return damaged || liveFailed ? 1 : 0;
}

}  // namespace

// The callback holds the shared pointer by value, which keeps the arguments alive after this
// function returns; the options write into that same object during parsing, before the callback
// runs.
void add_status_command(CLI::App &app, int *status) {
  auto a = std::make_shared<StatusArgs>();
  CLI::App *sub = app.add_subcommand(
      "status", "one look at a store process: list entries, queue totals and the age of the "
                "queue status file, and the live figures of its monitoring endpoint when on");
  sub->add_option("--data-dir", a->dataDir,
                  "the data directory (default: the setting data_dir, TAVRO_DATA_DIR)");
  sub->add_option("--store-dir", a->storeDir,
                  "the folder of the store queues when the store process was given one on its "
                  "command line (default: the data directory)");
  sub->add_option("--monitor", a->monitor,
                  "the monitoring endpoint, http://HOST:PORT (default: http://127.0.0.1:PORT "
                  "when the setting monitor_port, TAVRO_MONITOR_PORT, is set; else none)");
  sub->add_flag("--json", a->json,
                "one JSON document: {files, lists, queues, monitor, live, live_error}");
  sub->callback([a, status] { *status = runStatus(*a); });
}
