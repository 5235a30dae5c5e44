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
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  auto queues = j.is_object() ? j.find("queues") : j.end();
  if (j.is_discarded() || !j.is_object() || queues == j.end() || !queues->is_array()) {
    complain(path + ": not a queue status file; states not shown");
    return out;
  }
  for (const nlohmann::json &q : *queues) {
    if (!q.is_object()) continue;
    auto name = q.find("name"), state = q.find("state"), reported = q.find("reported");
    if (name == q.end() || !name->is_string()) continue;
    QueueState s;
    if (state != q.end() && state->is_number_integer()) s.state = state->get<long long>();
    if (reported != q.end() && reported->is_boolean()) s.reported = reported->get<bool>();
    out[name->get<std::string>()] = s;
  }
  return out;
}

// The store time of the oldest record, when the queue has one.
bool oldestStoreTime(const std::string &dir, const QueueView &view, uint32_t *storeTime) {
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
};

int runQueues(const QueuesArgs &a) {
  std::string dataDir = data_dir_or_setting(a.dataDir);
  std::string storeDir = a.storeDir.empty() ? dataDir : data_dir_or_setting(a.storeDir);
  DIR *d = ::opendir(storeDir.c_str());
  if (d == nullptr) {
    complain(storeDir + ": " + (errno == ENOENT ? "no such directory" : std::strerror(errno)));
    return 1;
  }
  std::vector<std::string> names;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (name.rfind(kStorePrefix, 0) == 0 && ::stat((storeDir + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::map<std::string, QueueState> states = readStates(dataDir);
  if (names.empty()) std::printf("no store queues in %s\n", storeDir.c_str());
  int status = 0;
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (const std::string &name : names) {
    QueueView view;
    std::string error;
    if (!openQueueView(storeDir + name, &view, &error)) {
      complain(error);
      status = 1;
      continue;
    }
    uint32_t oldest = 0;
    std::string age = "-", oldestText = "-";
    if (oldestStoreTime(storeDir + name, view, &oldest)) {
      age = std::to_string(now >= oldest ? now - oldest : 0);
      oldestText = utcTime(oldest);
    }
    auto s = states.find(name);
    std::string state = s == states.end() ? "-" : std::to_string(s->second.state);
    std::string reported = s == states.end() ? "-" : s->second.reported ? "yes" : "no";
    std::printf("queue=%s records=%lld bytes=%lld oldest_age_s=%s oldest=%s state=%s "
                "reported=%s segments=%zu damaged=%lld\n",
                escaped(name.c_str(), name.size()).c_str(), static_cast<long long>(view.records),
                static_cast<long long>(view.bytes), age.c_str(), oldestText.c_str(),
                state.c_str(), reported.c_str(), view.segments.size(),
                static_cast<long long>(view.damaged));
  }
  return status;
}

// A type name as one word ("REMOVE STORE FILE" -> REMOVE_STORE_FILE).
std::string word(const char *name) {
  std::string s = name;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::replace(s.begin(), s.end(), ' ', '_');
  return escaped(s.c_str(), s.size());
}

void printRecord(int64_t n, const char *prefix, uint32_t length) {
  uint32_t stored = 0, size = 0;
  if (!decodeStoredRecord(prefix, length, &stored, &size)) {
    std::printf("n=%lld size=%u malformed=no_store_time\n", static_cast<long long>(n), length);
    return;
  }
  std::printf("n=%lld stored=%s store_time=%u size=%u", static_cast<long long>(n),
              utcTime(stored).c_str(), stored, size);
  if (size < TAVRO_HDR_SIZE) {
    std::printf(" malformed=short_header\n");
    return;
  }
  const char *m = storedMessage(prefix);
  uint32_t msgType = rd32(m + TAVRO_OFF_MSGTYPE), transType = rd32(m + TAVRO_OFF_TRANSTYPE);
  std::printf(" msg_type=%u(%s) trans_type=%u(%s) trans=%u", msgType,
              word(MessageTypeName(msgType, "unknown")).c_str(), transType,
              word(TransactionTypeName(transType, kHeaderDumpLastTransType, "unknown")).c_str(),
              rd32(m + TAVRO_OFF_TRANSNUM));
  if (rd32(m + TAVRO_OFF_SIZE) != size) std::printf(" size_field=%u", rd32(m + TAVRO_OFF_SIZE));
  std::printf("\n");
}

struct PeekArgs {
  std::string file;
  int64_t count = 10;
};

int runPeek(const PeekArgs &a) {
  std::string dir = a.file;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  QueueView view;
  std::string error;
  if (!openQueueView(dir, &view, &error)) {
    complain(error);
    return 1;
  }
  std::printf("queue %s: records=%lld bytes=%lld\n", dir.c_str(),
              static_cast<long long>(view.records), static_cast<long long>(view.bytes));
  int64_t n = 0, skipped = 0;
  visitQueueRecords(dir, view, a.count, [&](const char *prefix, uint32_t length) {
    printRecord(++n, prefix, length);
    return true;
  }, &skipped);
  if (skipped > 0)
    complain(dir + ": " + std::to_string(skipped) +
             " damaged stretches not shown (the store process skips them too)");
  return 0;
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
  sub->callback([a, status] { *status = runQueues(*a); });
}

void add_peek_command(CLI::App &app, int *status) {
  auto a = std::make_shared<PeekArgs>();
  CLI::App *sub = app.add_subcommand(
      "peek", "print the oldest records of one store queue: store time, message and "
              "transaction type, transaction number, size");
  sub->add_option("FILE", a->file, "the store queue (its store file name, a directory)")
      ->required();
  sub->add_option("--count", a->count, "how many records, oldest first")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1000000000}));
  sub->callback([a, status] { *status = runPeek(*a); });
}
