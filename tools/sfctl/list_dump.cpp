// sfctl lists: the three list files of a DLGP service, entry by entry, as
// the files hold them (docs/lists.md). The files are read without the list
// file lock: taking it would create lock files, and a save replaces a list
// file whole by a rename, so a reader sees the old file or the new one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/settings.h"
#include "tools/sfctl/commands.h"
#include "tools/sfctl/output.h"

using tavro::rd32;

namespace {

constexpr uint32_t kMaxEntries = 15000;
constexpr uint32_t kScanSignature = 0x5A5AA5A6u;
constexpr uint32_t kMaxRequest = 20971520;
constexpr uint32_t kMaxFilterTags = 1000000;

const char *const kPrefixes[] = {"TAVRO_SCAN_LIST.", "TAVRO_UNSOL_LIST.", "TAVRO_STORE_LIST."};

// Sequential reads of one file, read-only.
struct Cursor {
  int fd = -1;
  uint64_t off = 0;
  bool read(void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
      ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      off += static_cast<uint64_t>(r);
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool skip(uint64_t n, uint64_t size) {
    if (n > size - std::min(off, size)) return false;
    off += n;
    return true;
  }
};

struct Header {
  uint32_t signature, revision, count;
};

int32_t i32(const char *p) { return static_cast<int32_t>(rd32(p)); }

std::string deadbandText(const char *raw) {
  uint32_t kind = rd32(raw), bits = rd32(raw + 4);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  if (kind != 1 && kind != 2) return "none";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s:%g", kind == 1 ? "abs" : "pct", static_cast<double>(value));
  return buf;
}

// Scan list entries, then (revision 2) their filters. False with *error.
bool dumpScan(Cursor &c, uint64_t size, const Header &h, std::string *error) {
  if (h.signature != kScanSignature || (h.revision != 1 && h.revision != 2)) {
    *error = "not a scan list file (signature or revision)";
    return false;
  }
  std::vector<std::string> entries;
  for (uint32_t i = 0; i < h.count; ++i) {
    char r[168];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      break;
    }
    uint32_t requestSize = rd32(r + 152);
    int32_t frequency = i32(r + 4);
    char line[512];
    std::snprintf(line, sizeof line,
                  "  slot=%u list_id=%d frequency=%d type=%s reply_dest=%s req_source=%s "
                  "request_size=%u reserved=%u collaborative=%d",
                  i, i32(r), frequency, frequency >= 0 ? "GET" : "UNSOL",
                  addressText(r + 16).c_str(), addressText(r + 80).c_str(), requestSize,
                  rd32(r + 156), i32(r + 164));
    entries.push_back(line);
    if (requestSize > kMaxRequest || !c.skip(requestSize, size)) {
      *error = "the request of entry " + std::to_string(i) + " is cut short";
      break;
    }
  }
  for (uint32_t i = 0; error->empty() && h.revision == 2 && i < entries.size(); ++i) {
    char f[20];
    if (!c.read(f, sizeof f)) {
      *error = "the filter of entry " + std::to_string(i) + " is cut short";
      break;
    }
    int32_t tags = i32(f);
    entries[i] += " filter_tags=" + std::to_string(tags);
    if (tags <= 0) continue;
    std::string bands;
    for (int32_t t = 0; t < tags && static_cast<uint32_t>(t) < kMaxFilterTags; ++t) {
      char raw[8];
      if (!c.read(raw, sizeof raw)) {
        *error = "the deadbands of entry " + std::to_string(i) + " are cut short";
        break;
      }
      bands += (t ? "," : "") + deadbandText(raw);
    }
    entries[i] += " deadbands=" + bands;
  }
  for (const std::string &e : entries) std::printf("%s\n", e.c_str());
  return error->empty();
}

bool dumpUnsol(Cursor &c, const Header &h, std::string *error) {
  for (uint32_t i = 0; i < h.count; ++i) {
    char r[140];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      return false;
    }
    std::printf("  slot=%u list_id=%d declared=%s req_source=%s collaborative=%d\n", i, i32(r),
                addressText(r + 4).c_str(), addressText(r + 68).c_str(), i32(r + 136));
  }
  return true;
}

bool dumpStore(Cursor &c, const Header &h, std::string *error) {
  static char r[1152];
  for (uint32_t i = 0; i < h.count; ++i) {
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      return false;
    }
    std::printf("  slot=%u dest=%s store_file=%s paused=%d pause_requested=%d max_size=%d "
                "max_period=%d reserved=%d expiration=%u,%u\n",
                i, addressText(r + 1040).c_str(), escaped(r, 1028).c_str(), i32(r + 1144),
                i32(r + 1148), i32(r + 1124), i32(r + 1128), i32(r + 1132), rd32(r + 1136),
                rd32(r + 1140));
  }
  return true;
}

// One list file; false after a line on standard error.
bool dumpFile(int kind, const std::string &path) {
  static const char *const kNames[] = {"scan list", "unsol list", "store list"};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::printf("%s %s: no file\n", kNames[kind], path.c_str());
      return true;
    }
    complain(path + ": cannot be read: " + std::strerror(errno));
    return false;
  }
  struct stat st;
  Cursor c{fd, 0};
  char raw[12];
  std::string error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a list file";
  } else if (!c.read(raw, sizeof raw)) {
    error = "the header is cut short";
  } else {
    Header h{rd32(raw), rd32(raw + 4), rd32(raw + 8)};
    std::printf("%s %s: signature=0x%08X revision=%u entries=%u\n", kNames[kind], path.c_str(),
                h.signature, h.revision, h.count);
    if (h.count > kMaxEntries) error = "more entries than a list holds";
    else if (kind == 0) dumpScan(c, static_cast<uint64_t>(st.st_size), h, &error);
    else if (kind == 1) dumpUnsol(c, h, &error);
    else dumpStore(c, h, &error);
  }
  ::close(fd);
  if (error.empty()) return true;
  complain(path + ": " + error);
  return false;
}

std::string upper(std::string s) {
  for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The services that have any list file in dir.
bool servicesIn(const std::string &dir, std::set<std::string> *out) {
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    for (const char *prefix : kPrefixes)
      if (name.rfind(prefix, 0) == 0 && name.size() > std::strlen(prefix))
        out->insert(name.substr(std::strlen(prefix)));
  }
  ::closedir(d);
  return true;
}

struct ListsArgs {
  std::string dataDir;
  std::string service;
};

int runLists(const ListsArgs &a) {
  std::string dir = data_dir_or_setting(a.dataDir);
  std::set<std::string> services;
  if (!a.service.empty()) {
    std::string s = upper(a.service);
    if (s.size() > 31 || s.find('/') != std::string::npos) {
      complain("--service: a DLGP service name has 1 to 31 characters and no \"/\"");
      return 1;
    }
    services.insert(s);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    complain(dir + ": no such directory");
    return 1;
  }
  if (services.empty() && !servicesIn(dir, &services)) {
    complain(dir + ": cannot be read: " + std::strerror(errno));
    return 1;
  }
  if (services.empty()) std::printf("no list files in %s\n", dir.c_str());
  bool ok = true;
  for (const std::string &s : services)
    for (int kind = 0; kind < 3; ++kind) ok = dumpFile(kind, dir + kPrefixes[kind] + s) && ok;
  return ok ? 0 : 1;
}

}  // namespace

std::string data_dir_or_setting(const std::string &given) {
  if (given.empty()) return tavro::data_dir();
  return given.back() == '/' ? given : given + "/";
}

void add_lists_command(CLI::App &app, int *status) {
  auto a = std::make_shared<ListsArgs>();
  CLI::App *sub = app.add_subcommand(
      "lists", "print the scan, unsol and store list files, one line per entry");
  sub->add_option("--data-dir", a->dataDir,
                  "the data directory (default: the setting data_dir, TAVRO_DATA_DIR)");
  sub->add_option("--service", a->service,
                  "the DLGP service whose files to print (default: every service that has one)");
  sub->callback([a, status] { *status = runLists(*a); });
}
