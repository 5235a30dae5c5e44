// The collaborative file: one "NODE PARTNER" pair per line, blanks between
// them; '#' starts a comment; empty lines are ignored.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"

namespace {

enum { kOk = 0, kMissing = 1, kBadLine = 2, kTooMany = 3, kNotRead = 4 };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits line into its words: their number, max + 1 when there are more.
int words(const std::string &line, std::string *out, int max) {
  int n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (n == max) return max + 1;
    out[n++] = line.substr(start, i - start);
  }
  return n;
}

// Reads one line of any length; false at the end of the file.
bool read_line(FILE *f, std::string *line) {
  line->clear();
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    *line += buf;
    if (!line->empty() && line->back() == '\n') return true;
  }
  return !line->empty();
}

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

void load(CollaborativeInfo *info) {
  std::string path = tavro::settings::collab_file(tavro::data_dir() + "collaborative.conf");
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
  if (!f) {
    info->status = kMissing;
    return;
  }
  std::string line;
  while (read_line(f.get(), &line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::string w[2];
    int n = words(line, w, 2);
    if (n == 0) continue;
    if (n != 2 || w[0].size() >= 32 || w[1].size() >= 32) {
      if (info->status == kOk) info->status = kBadLine;
      continue;
    }
    if (info->count == TAVRO_COLLAB_MAX) {
      info->status = kTooMany;
      tavro::write_log("MSG", tavro::app_name().c_str(), 0,
                       "collaborative file " + path + " holds more than " +
                           std::to_string(TAVRO_COLLAB_MAX) + " pairs: the first " +
                           std::to_string(info->count) + " are kept, the rest ignored");
      break;
    }
    auto &e = info->entry[info->count++];
    std::memcpy(e.node, w[0].c_str(), w[0].size() + 1);
    std::memcpy(e.partner, w[1].c_str(), w[1].size() + 1);
  }
}

}  // namespace

// A file that could not be read whole (the library's own failure) leaves
// no entries.
extern "C" void TAVRO_COLLAB_LOAD(CollaborativeInfo *info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  StatusBlock own;
  TAVRO_SERVER_INITBLK(&own);
  tavro::guarded(&own, [&] { load(info); });
  if (!tavro_failed(&own)) return;
  std::memset(info, 0, sizeof *info);
  info->status = kNotRead;
}
