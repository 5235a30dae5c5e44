// sfctl export: the records of one store queue, oldest first, one JSON
// object a line (tools/sfctl/record_export.h), for handing a queue over to
// another system by hand. Read-only like every sfctl command: the queue is
// read through the queue view, never opened through the queue server.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/sfctl/commands.h"
#include "tools/sfctl/output.h"
#include "tools/sfctl/queue_view.h"
#include "tools/sfctl/record_export.h"

namespace {

struct ExportArgs {
  std::string queue;
  std::string storeDir;
  int64_t from = 1;
  int64_t count = 0;  // 0: every record from --from on
};

// A queue named without a folder is one of the store directory's.
std::string queueDirectory(const ExportArgs &a) {
  std::string dir = a.queue;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.find('/') == std::string::npos) return data_dir_or_setting(a.storeDir) + dir;
  return dir;
}

int runExport(const ExportArgs &a) {
  std::string dir = queueDirectory(a);
  QueueView view;
  std::string error;
  if (!openQueueView(dir, &view, &error)) {
    complain(error);
    return 1;
  }
  int64_t n = a.from - 1, written = 0, skipped = 0;
  bool failed = false;
  visitWholeRecords(dir, view, a.from - 1, a.count > 0 ? a.count : INT64_MAX,
                    [&](const std::string &record) {
                      std::string line = exportLine(exportRecordItem(++n, record));
                      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
                          std::fputc('\n', stdout) == EOF) {
                        failed = true;
                        return false;
                      }
                      ++written;
                      return true;
                    },
                    &skipped);
  if (std::fflush(stdout) != 0 || failed) {
    complain("standard output could not be written; the export is not whole");
    return 1;
  }
  std::fprintf(stderr, "sfctl: exported %lld of %lld records of %s\n",
               static_cast<long long>(written), static_cast<long long>(view.records), dir.c_str());
  // What could be read is exported; damage makes the exit status 1, as
  // for peek.
  bool damaged = view.damaged > 0 || view.damagedTailBytes > 0 || skipped > 0;
  if (view.damaged > 0)
    complain(dir + ": " + std::to_string(view.damaged) +
             " segment(s) cannot be read; their records are not exported");
  if (skipped > 0)
    complain(dir + ": " + std::to_string(skipped) +
             " damaged stretches not exported (the store process skips them too)");
  if (view.damagedTailBytes > 0)
    complain(dir + ": " + std::to_string(view.damagedTailBytes) +
             " bytes after the last record that checks are damaged");
  return damaged ? 1 : 0;
}

}  // namespace

void add_export_command(CLI::App &app, int *status) {
  auto a = std::make_shared<ExportArgs>();
  CLI::App *sub = app.add_subcommand(
      "export",
      "write the records of one store queue, oldest first, as JSON lines: store time, list "
      "id, transaction number, kind, and each tag's name, type and value (bytes that cannot "
      "be decoded as hex); see docs/operations.md. Exit 1 when part of the queue is damaged "
      "(what could be read is written)");
  sub->add_option("QUEUE", a->queue,
                  "the store queue: its directory, or its name (TAVRO_STORE_<node>.<service>) "
                  "in the store directory")
      ->required();
  sub->add_option("--store-dir", a->storeDir,
                  "where a queue given by name is (default: the setting data_dir, "
                  "TAVRO_DATA_DIR)");
  sub->add_option("--from", a->from, "the first record written: 1 is the oldest")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, INT64_MAX));
  sub->add_option("--count", a->count, "how many records at most (default: all from --from on)")
      ->check(CLI::Range(int64_t{1}, INT64_MAX));
  sub->callback([a, status] { *status = runExport(*a); });
}
