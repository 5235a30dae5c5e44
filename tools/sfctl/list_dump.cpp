// sfctl lists: the three list files of a DLGP service, entry by entry, as
// the files hold them (lists/list_file_format.h). The files are read
// without the list file lock: taking it would create lock files, and a save
// replaces a list file whole by a rename, so a reader sees the old file or
// the new one.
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

#include "lists/list_file_format.h"
#include "platform/sfqueue/queue_format.h"
#include "platform/tavro/settings.h"
#include "queues/stored_record.h"
#include "tools/sfctl/commands.h"
#include "tools/sfctl/output.h"

namespace {

constexpr uint32_t kMaxFilterTags = 1000000;

const char *const kPrefixes[] = {"TAVRO_SCAN_LIST.", "TAVRO_UNSOL_LIST.", "TAVRO_STORE_LIST."};

// Sequential reads of one file, read-only.
struct Cursor {
  int fd = -1;
  uint64_t off = 0;
  bool read(void *buf, size_t n) {
    if (!sfq::read_all(fd, off, buf, n)) return false;
    off += n;
    return true;
  }
  bool skip(uint64_t n, uint64_t size) {
    if (n > size - std::min(off, size)) return false;
    off += n;
    return true;
  }
};

std::string deadbandText(const TavroDeadband &d) {
  if (d.kind != 1 && d.kind != 2) return "none";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s:%g", d.kind == 1 ? "abs" : "pct",
                static_cast<double>(d.value));
  return buf;
}

// Scan list entries, then (revision 2) their filters. False with *error.
bool dumpScan(Cursor &c, uint64_t size, const ListFileHeader &h, std::string *error) {
  if (h.signature != kScanListSignature || !knownScanRevision(h.revision)) {
    *error = "not a scan list file (signature or revision)";
    return false;
  }
  std::vector<std::string> entries;
  for (uint32_t i = 0; i < h.entries; ++i) {
    char r[kScanRecordSize];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      break;
    }
    ScanListEntry e;
    decodeScanRecord(r, &e);
    char line[512];
    std::snprintf(line, sizeof line,
                  "  slot=%u list_id=%d frequency=%d type=%s reply_dest=%s req_source=%s "
                  "request_size=%u reserved=%u collaborative=%d",
                  i, e.listId, e.frequency, e.frequency >= 0 ? "GET" : "UNSOL",
                  addressText(e.replyDest).c_str(), addressText(e.reqSource).c_str(),
                  e.requestSize, e.reservedWord, e.collaborative);
    entries.push_back(line);
    if (e.requestSize > kMaxStoredMessageSize || !c.skip(e.requestSize, size)) {
      *error = "the request of entry " + std::to_string(i) + " is cut short";
      break;
    }
  }
  for (uint32_t i = 0; error->empty() && h.revision == kListRevisionFilters && i < entries.size();
       ++i) {
    char f[kFilterRecordSize];
    if (!c.read(f, sizeof f)) {
      *error = "the filter of entry " + std::to_string(i) + " is cut short";
      break;
    }
    int32_t tags = decodeFilterRecord(f).tagCount;
    entries[i] += " filter_tags=" + std::to_string(tags);
    if (tags <= 0) continue;
    std::string bands;
    for (int32_t t = 0; t < tags && static_cast<uint32_t>(t) < kMaxFilterTags; ++t) {
      char raw[kDeadbandSize];
      if (!c.read(raw, sizeof raw)) {
        *error = "the deadbands of entry " + std::to_string(i) + " are cut short";
        break;
      }
      bands += (t ? "," : "") + deadbandText(decodeDeadband(raw));
    }
    entries[i] += " deadbands=" + bands;
  }
  for (const std::string &e : entries) std::printf("%s\n", e.c_str());
  return error->empty();
}

bool dumpUnsol(Cursor &c, const ListFileHeader &h, std::string *error) {
  for (uint32_t i = 0; i < h.entries; ++i) {
    char r[kUnsolRecordSize];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      return false;
    }
    UnsolListEntry e;
    decodeUnsolRecord(r, &e);
    std::printf("  slot=%u list_id=%d declared=%s req_source=%s collaborative=%d\n", i,
                e.listId, addressText(e.declared).c_str(), addressText(e.reqSource).c_str(),
                e.collaborative);
  }
  return true;
}

bool dumpStore(Cursor &c, const ListFileHeader &h, std::string *error) {
  static char r[kStoreRecordSize];
  static StoreListEntry e;
  for (uint32_t i = 0; i < h.entries; ++i) {
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      return false;
    }
    decodeStoreRecord(r, &e);
    std::printf("  slot=%u dest=%s store_file=%s paused=%d pause_requested=%d max_size=%d "
                "max_period=%d reserved=%d expiration=%u,%u\n",
                i, addressText(e.msgDest).c_str(), escaped(e.FileName, sizeof e.FileName).c_str(),
                e.isPaused, e.pauseRequested, e.maxSize, e.maxPeriod, e.reservedWord,
                e.expirationTime[0], e.expirationTime[1]);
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
  char raw[kListHeaderSize];
  std::string error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a list file";
  } else if (!c.read(raw, sizeof raw)) {
    error = "the header is cut short";
  } else {
    ListFileHeader h = decodeListHeader(raw);
    std::printf("%s %s: signature=0x%08X revision=%u entries=%u\n", kNames[kind], path.c_str(),
                h.signature, h.revision, h.entries);
    if (h.entries > kMaxListFileEntries) error = "more entries than a list holds";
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
