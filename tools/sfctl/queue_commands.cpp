// sfctl queues and sfctl peek: the store queues, read-only. Depth, bytes and
// the oldest record come from the queue files themselves (the queue server
// has no read-only open: its open recovers, which may cut a torn tail);
// the state comes from the queue status file that the store process writes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/vocabulary.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "queues/stored_record.h"
#include "tools/sfctl/commands.h"
#include "tools/sfctl/output.h"
#include "tools/sfctl/queue_view.h"

using tavro::rd32;

namespace {

// The names of the store list files begin with this too, so the prefix alone does not mark a
// queue.
constexpr const char *kStorePrefix = "TAVRO_STORE_";

struct QueueState {
  long long state = 0;
  bool reported = false;
};

// The states of queue_status.json by queue name; empty when there is no
// such file, with a line on standard error when it does not parse.
std::map<std::string, QueueState> readStates(const std::string &dataDir) {
  std::map<std::string, QueueState> out;
  std::string path = dataDir + "queue_status.json";
  std::ifstream in(path);
  // No file means no states and no complaint; the queues then show null for state and reported.
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  auto queues = j.is_object() ? j.find("queues") : j.end();
  // The iterator is looked at only after the end test. A file that fails here costs the states
  // alone: the queues are still listed and the exit status does not change.
  if (j.is_discarded() || !j.is_object() || queues == j.end() || !queues->is_array()) {
    complain(path + ": not a queue status file; states not shown");
    return out;
  }
  for (const nlohmann::json &q : *queues) {
    if (!q.is_object()) continue;
    auto name = q.find("name"), state = q.find("state"), reported = q.find("reported");
    if (name == q.end() || !name->is_string()) continue;
    // A named queue whose state or reported is absent or of another type keeps 0 and false. Null
    // is left for queues that the file does not name.
    QueueState s;
    if (state != q.end() && state->is_number_integer()) s.state = state->get<long long>();
    if (reported != q.end() && reported->is_boolean()) s.reported = reported->get<bool>();
    // If a name occurs twice, the later entry wins.
    out[name->get<std::string>()] = s;
  }
  return out;
}

// The store time of the oldest record, when the queue has one.
bool oldestStoreTime(const std::string &dir, const QueueView &view, uint32_t *storeTime) {
  // Stays false in two cases: the queue has no record to visit, or the store time of the first one
  // cannot be decoded. The visitor asks for one record and returns false to stop after it.
  bool found = false;
  int64_t skipped = 0;
  visitQueueRecords(dir, view, 1, [&](const char *prefix, uint32_t length) {
    uint32_t messageSize = 0;
    found = decodeStoredRecord(prefix, length, storeTime, &messageSize);
    return false;
  }, &skipped);
  return found;
}

struct QueuesArgs {
  std::string dataDir;
  std::string storeDir;
  bool json = false;
};

// What is wrong with a queue's files, or "".
std::string damageText(const QueueView &view, const char *what) {
  // The word in what ends the sentence: two bad segments with "counted" give "2 segment(s) cannot
  // be read; their records are not counted". Both kinds of damage can be present, and are then
  // joined by "; ".
  std::string out;
  if (view.damaged > 0)
    out = std::to_string(view.damaged) + " segment(s) cannot be read; their records are not " +
          what;
  if (view.damagedTailBytes > 0)
    out += (out.empty() ? "" : "; ") + std::to_string(view.damagedTailBytes) +
           " bytes after the last record that checks are damaged (the store process cuts "
           "them off when it next opens the queue)";
  return out;
}

std::vector<std::string> storeQueueNames(const std::string &storeDir, std::string *error) {
  std::vector<std::string> names;
  DIR *d = ::opendir(storeDir.c_str());
  if (d == nullptr) {
    *error = storeDir + ": " + (errno == ENOENT ? "no such directory" : std::strerror(errno));
    return names;
  }
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // The directory test keeps out the store list files, TAVRO_STORE_LIST. and a service name,
    // which share the prefix and by default lie in the same directory.
    if (name.rfind(kStorePrefix, 0) == 0 && ::stat((storeDir + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  // readdir gives names in no fixed order; sorting makes the output the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

Item queueItem(const std::string &storeDir, const std::string &name,
               const std::map<std::string, QueueState> &states, uint32_t now) {
  Item q{{"queue", name}};
  QueueView view;
  std::string error;
  // A queue that cannot be opened has just its name and an error. runQueues tells it from a
  // damaged but readable one by the absence of records.
  if (!openQueueView(storeDir + name, &view, &error)) {
    q["error"] = error;
    return q;
  }
  uint32_t oldest = 0;
  bool any = oldestStoreTime(storeDir + name, view, &oldest);
  auto s = states.find(name);
  q["records"] = view.records;
  q["bytes"] = view.bytes;
  // The times are unsigned, so a record stored after now was taken needs the test: now 1000 and
  // oldest 1005 would give 4294967291 instead of 0. Without a store time the age is null, which
  // differs from an age of 0.
  q["oldest_age_s"] = any ? Item(now >= oldest ? now - oldest : 0) : Item();
  q["oldest"] = any ? Item(utcTime(oldest)) : Item();
  q["state"] = s == states.end() ? Item() : Item(s->second.state);
  q["reported"] = s == states.end() ? Item() : Item(s->second.reported);
  q["segments"] = view.segments.size();
  q["damaged"] = view.damaged;
  if (view.damagedTailBytes > 0) q["damaged_tail_bytes"] = view.damagedTailBytes;
  std::string problem = damageText(view, "counted");
  // The error stands beside the figures here, since the readable part of the queue was still
  // counted.
  if (!problem.empty()) q["error"] = storeDir + name + ": " + problem;
  return q;
}

}  // namespace

Item queueItems(const std::string &dataDir, const std::string &storeDir, std::string *error) {
  Item all = Item::array();
  std::vector<std::string> names = storeQueueNames(storeDir, error);
  // The error text is the only sign of failure, so the caller must pass it in empty; a text left
  // from an earlier call would end the listing here.
  if (!error->empty()) return all;
  std::map<std::string, QueueState> states = readStates(dataDir);
  // The clock is read once, so the ages of all queues are measured against the same moment.
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (const std::string &name : names) all.push_back(queueItem(storeDir, name, states, now));
  return all;
}

namespace {

int runQueues(const QueuesArgs &a) {
  std::string dataDir = data_dir_or_setting(a.dataDir);
  // A separate store directory moves only the queues; the states are still read from the data
  // directory.
  std::string storeDir = a.storeDir.empty() ? dataDir : data_dir_or_setting(a.storeDir);
  std::string error;
  Item all = queueItems(dataDir, storeDir, &error);
  if (!error.empty()) {
    complain(error);
    return 1;
  }
  if (all.empty() && !a.json) std::printf("no store queues in %s\n", storeDir.c_str());
  int status = 0;
  for (const Item &q : all) {
    // A damaged queue is complained about and, in text, also printed with the figures it has. The
    // loop goes on to the other queues, and the exit status stays 1.
    if (q.contains("error")) {
      complain(q["error"].get<std::string>());
      status = 1;
    }
    if (!a.json && q.contains("records")) {
      // The line is made from a copy, without the error that has just gone to standard error and
      // would otherwise appear as one long escaped word.
      Item line = q;
      line.erase("error");
      std::printf("%s\n", itemWords(line).c_str());
    }
  }
  if (a.json) printJson(Item{{"store_dir", storeDir}, {"queues", std::move(all)}});
  return status;
}

// A type name as one word ("REMOVE STORE FILE" -> REMOVE_STORE_FILE).
std::string word(const char *name) {
  // Blanks at the end go first, or they would turn into underscores: "REPLY  " must give REPLY,
  // not REPLY__.
  std::string s = name;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::replace(s.begin(), s.end(), ' ', '_');
  return escaped(s.c_str(), s.size());
}

// One record: in text the type numbers carry their names in brackets
// (msg_type=2(REPLY)); in JSON the names are fields of their own.
Item recordItem(int64_t n, const char *prefix, uint32_t length) {
  uint32_t stored = 0, size = 0;
  // Without a store time no message size is known either, so size is the length of the whole
  // record here. Further down it is the message size decoded from the record.
  if (!decodeStoredRecord(prefix, length, &stored, &size))
    return Item{{"n", n}, {"size", length}, {"malformed", "no_store_time"}};
  Item r{{"n", n}, {"stored", utcTime(stored)}, {"store_time", stored}, {"size", size}};
  // The type, number and size fields are read at fixed offsets in the header, so a message shorter
  // than a header must stop here.
  if (size < TAVRO_HDR_SIZE) {
    r["malformed"] = "short_header";
    return r;
  }
  const char *m = storedMessage(prefix);
  uint32_t msgType = rd32(m + TAVRO_OFF_MSGTYPE), transType = rd32(m + TAVRO_OFF_TRANSTYPE);
  r["msg_type"] = msgType;
  r["msg_type_name"] = word(MessageTypeName(msgType, "unknown"));
  r["trans_type"] = transType;
  r["trans_type_name"] = word(TransactionTypeName(transType, kHeaderDumpLastTransType, "unknown"));
  r["trans"] = rd32(m + TAVRO_OFF_TRANSNUM);
  // The size in the message's own header is shown only when it differs from the stored one, so the
  // presence of size_field is itself the sign of a mismatch.
  if (rd32(m + TAVRO_OFF_SIZE) != size) r["size_field"] = rd32(m + TAVRO_OFF_SIZE);
  return r;
}

// Takes the record by value because it rewrites it: msg_type 2 with the name REPLY becomes
// "2(REPLY)" and the name field is removed. Assigning to an existing key keeps its place in the
// line. Malformed records have no name fields and pass unchanged.
void printRecord(Item r) {
  for (const char *field : {"msg_type", "trans_type"}) {
    std::string name = std::string(field) + "_name";
    if (!r.contains(name)) continue;
    r[field] = std::to_string(r[field].get<uint32_t>()) + "(" + r[name].get<std::string>() + ")";
    r.erase(name);
  }
  std::printf("%s\n", itemWords(r).c_str());
}

struct PeekArgs {
  std::string file;
  int64_t count = 10;
  bool json = false;
};

int runPeek(const PeekArgs &a) {
  // Slashes at the end are dropped, so "dir/" and "dir" are reported alike; a lone "/" is kept.
  std::string dir = a.file;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  QueueView view;
  std::string error;
  if (!openQueueView(dir, &view, &error)) {
    complain(error);
    return 1;
  }
  if (!a.json)
    std::printf("queue %s: records=%lld bytes=%lld\n", dir.c_str(),
                static_cast<long long>(view.records), static_cast<long long>(view.bytes));
  // n numbers the records from 1 as they are visited, and the visit itself sets skipped.
  int64_t n = 0, skipped = 0;
  Item records = Item::array();
  visitQueueRecords(dir, view, a.count, [&](const char *prefix, uint32_t length) {
    Item r = recordItem(++n, prefix, length);
    // Text is printed record by record, while JSON has to wait until all are collected, because it
    // is written as one document. There records counts the whole queue, and shown holds those that
    // were visited.
    if (a.json) records.push_back(std::move(r));
    else printRecord(std::move(r));
    return true;
  }, &skipped);
  if (a.json)
    printJson(Item{{"queue", dir}, {"records", view.records}, {"bytes", view.bytes},
                   {"damaged_segments", view.damaged},
                   {"damaged_tail_bytes", view.damagedTailBytes}, {"skipped", skipped},
                   {"shown", std::move(records)}});
  // What could be read is shown; the damage makes the exit status 1.
  std::string problem = damageText(view, "shown");
  if (!problem.empty()) complain(dir + ": " + problem);
  if (skipped > 0)
    complain(dir + ": " + std::to_string(skipped) +
             " damaged stretches not shown (the store process skips them too)");
  // The condition groups as (problem or skipped) ? 1 : 0, so either kind of damage is enough for
  // exit status 1.
  return !problem.empty() || skipped > 0 ? 1 : 0;
}

}  // namespace

void add_queues_command(CLI::App &app, int *status) {
  auto a = std::make_shared<QueuesArgs>();
  CLI::App *sub = app.add_subcommand(
      "queues", "print every store queue: records, bytes, age of the oldest record, state");
  sub->add_option("--data-dir", a->dataDir,
                  "the data directory, where queue_status.json is (default: the setting "
                  "data_dir, TAVRO_DATA_DIR)");
  sub->add_option("--store-dir", a->storeDir,
                  "the folder of the store queues when the store process was given one on its "
                  "command line (default: the data directory)");
  sub->add_flag("--json", a->json,
                "one JSON document: {store_dir, queues: [{queue, records, bytes, oldest_age_s, "
                "oldest, state, reported, segments, damaged, error}]}, null for what is unknown");
  sub->callback([a, status] { *status = runQueues(*a); });
}

void add_peek_command(CLI::App &app, int *status) {
  auto a = std::make_shared<PeekArgs>();
  CLI::App *sub = app.add_subcommand(
      "peek", "print the oldest records of one store queue: store time, message and "
              "transaction type, transaction number, size");
  sub->add_option("FILE", a->file, "the store queue (its store file name, a directory)")
      ->required();
  // A count outside the range, such as 0, is refused during the parse, so runPeek does not run and
  // main returns 1.
  sub->add_option("--count", a->count, "how many records, oldest first")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1000000000}));
  sub->add_flag("--json", a->json,
                "one JSON document: {queue, records, bytes, damaged_segments, skipped, shown: "
                "[{n, stored, store_time, size, msg_type, msg_type_name, trans_type, "
                "trans_type_name, trans, size_field, malformed}]}");
  sub->callback([a, status] { *status = runPeek(*a); });
}
