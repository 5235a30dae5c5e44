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

// Bounds the deadband loop of one filter. The tag count comes straight from the file, so a garbled
// count of 2000000000 ends after this many turns at the latest.
constexpr uint32_t kMaxFilterTags = 1000000;

// Indexed by kind in the same order as kKinds: 0 scan, 1 unsol, 2 store. A path is the data
// directory, the prefix and the service name, so kind 1 of service ABC is TAVRO_UNSOL_LIST.ABC.
// servicesIn strips the same prefixes to get the service names back.
const char *const kPrefixes[] = {"TAVRO_SCAN_LIST.", "TAVRO_UNSOL_LIST.", "TAVRO_STORE_LIST."};

// Sequential reads of one file, read-only.
struct Cursor {
  int fd = -1;
  uint64_t off = 0;
  // The offset moves only when the read succeeds. The cursor does not own fd: readListFile opens
  // and closes it.
  bool read(void *buf, size_t n) {
    if (!sfq::read_all(fd, off, buf, n)) return false;
    off += n;
    return true;
  }
  // Steps over n bytes without reading them, provided they lie inside a file of size bytes. The
  // min keeps the subtraction from wrapping when off is past the end: off 120 in a file of 100
  // leaves room for 0 bytes, not for a huge number. Comparing n with the room left also avoids an
  // overflow in off + n.
  bool skip(uint64_t n, uint64_t size) {
    if (n > size - std::min(off, size)) return false;
    off += n;
    return true;
  }
};

// Kind 1 with value 0.5 gives "abs:0.5", kind 2 with value 5 gives "pct:5", and any other kind
// gives "none".
std::string deadbandText(const TavroDeadband &d) {
  if (d.kind != 1 && d.kind != 2) return "none";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s:%g", d.kind == 1 ? "abs" : "pct",
                static_cast<double>(d.value));
  return buf;
}

// Scan list entries, then (revision 2) their filters, into *entries.
// False with *error.
bool readScan(Cursor &c, uint64_t size, const ListFileHeader &h, Item *entries,
              std::string *error) {
  // Nothing past the header has been read yet, so a refused file is shown with its header and an
  // empty entry list.
  if (h.signature != kScanListSignature || !knownScanRevision(h.revision)) {
    *error = "not a scan list file (signature or revision)";
    return false;
  }
  // Each fixed-size record is followed by requestSize bytes of request, so an entry is reached
  // only by walking over all those before it. One bad size has to end the loop, since everything
  // after it would be decoded from the wrong offset.
  for (uint32_t i = 0; i < h.entries; ++i) {
    char r[kScanRecordSize];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      break;
    }
    ScanListEntry e;
    decodeScanRecord(r, &e);
    // Pushed before the request bytes are checked, so an entry whose request is cut short is still
    // shown. The sign of the frequency gives the type: 0 and above is GET, below 0 is UNSOL.
    entries->push_back(Item{{"slot", i},
                            {"list_id", e.listId},
                            {"frequency", e.frequency},
                            {"type", e.frequency >= 0 ? "GET" : "UNSOL"},
                            {"reply_dest", addressItem(e.replyDest)},
                            {"req_source", addressItem(e.reqSource)},
                            {"request_size", e.requestSize},
                            {"reserved", e.reservedWord},
                            {"collaborative", e.collaborative}});
    if (e.requestSize > kMaxStoredMessageSize || !c.skip(e.requestSize, size)) {
      *error = "the request of entry " + std::to_string(i) + " is cut short";
      break;
    }
  }
  // The filters come after the last entry, one for each entry in the same order, so they can be
  // found only when every entry was read whole. Testing error on each turn also stops this loop
  // after the inner one breaks off in the middle of some deadbands.
  for (uint32_t i = 0; error->empty() && h.revision == kListRevisionFilters && i < entries->size();
       ++i) {
    char f[kFilterRecordSize];
    if (!c.read(f, sizeof f)) {
      *error = "the filter of entry " + std::to_string(i) + " is cut short";
      break;
    }
    int32_t tags = decodeFilterRecord(f).tagCount;
    // The reference stays valid because this loop adds nothing to entries.
    Item &entry = (*entries)[i];
    entry["filter_tags"] = tags;
    // A count of zero or less is taken to have no deadbands behind it, so the entry shows
    // filter_tags alone.
    if (tags <= 0) continue;
    Item bands = Item::array();
    for (int32_t t = 0; t < tags && static_cast<uint32_t>(t) < kMaxFilterTags; ++t) {
      char raw[kDeadbandSize];
      if (!c.read(raw, sizeof raw)) {
        *error = "the deadbands of entry " + std::to_string(i) + " are cut short";
        break;
      }
      bands.push_back(deadbandText(decodeDeadband(raw)));
    }
    // Also reached after a short read, so the deadbands before the cut are kept.
    entry["deadbands"] = bands;
  }
  return error->empty();
}

// Unsol records have a fixed size and nothing between them, so they are read in a plain row. The
// first short one ends the walk, and the entries pushed before it stay.
bool readUnsol(Cursor &c, const ListFileHeader &h, Item *entries, std::string *error) {
  for (uint32_t i = 0; i < h.entries; ++i) {
    char r[kUnsolRecordSize];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      return false;
    }
    UnsolListEntry e;
    decodeUnsolRecord(r, &e);
    entries->push_back(Item{{"slot", i},
                            {"list_id", e.listId},
                            {"declared", addressItem(e.declared)},
                            {"req_source", addressItem(e.reqSource)},
                            {"collaborative", e.collaborative}});
  }
  return true;
}

bool readStore(Cursor &c, const ListFileHeader &h, Item *entries, std::string *error) {
  // A store list entry is 1 KiB and more: one, off the stack.
  auto e = std::make_unique<StoreListEntry>();
  for (uint32_t i = 0; i < h.entries; ++i) {
    char r[kStoreRecordSize];
    if (!c.read(r, sizeof r)) {
      *error = "entry " + std::to_string(i) + " is cut short";
      return false;
    }
    // The same object is decoded into on every turn. The item below takes its own copies of the
    // names, so nothing refers to an earlier record's contents.
    decodeStoreRecord(r, e.get());
    entries->push_back(Item{{"slot", i},
                            {"dest", addressItem(e->msgDest)},
                            {"store_file", rawText(e->FileName, sizeof e->FileName)},
                            {"paused", e->isPaused},
                            {"pause_requested", e->pauseRequested},
                            {"max_size", e->maxSize},
                            {"max_period", e->maxPeriod},
                            {"reserved", e->reservedWord},
                            {"expiration", {e->expirationTime[0], e->expirationTime[1]}}});
  }
  return true;
}

const char *const kKinds[] = {"scan", "unsol", "store"};

}  // namespace

// The kind is used as an index without a check, so it must be 0, 1 or 2. The outcome is judged by
// the error text alone, not by what the three readers return.
Item readListFile(int kind, const std::string &path) {
  Item file{{"kind", kKinds[kind]}, {"path", path}, {"exists", true}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal case: exists turns false, there is no error, and the exit status
    // of sfctl lists is not affected. Any other failure keeps exists true and adds an error,
    // without entries.
    if (errno == ENOENT) file["exists"] = false;
    else file["error"] = std::string("cannot be read: ") + std::strerror(errno);
    return file;
  }
  struct stat st;
  Cursor c{fd, 0};
  char raw[kListHeaderSize];
  std::string error;
  Item entries = Item::array();
  // Opening a directory read-only succeeds, so the file type is tested here before anything is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a list file";
  } else if (!c.read(raw, sizeof raw)) {
    error = "the header is cut short";
  } else {
    ListFileHeader h = decodeListHeader(raw);
    file["signature"] = h.signature;
    file["revision"] = h.revision;
    file["count"] = h.entries;
    // The count is tested before the readers use it as their loop bound. It is already in the
    // item, so the refused number is still shown.
    if (h.entries > kMaxListFileEntries) error = "more entries than a list holds";
    else if (kind == 0) readScan(c, static_cast<uint64_t>(st.st_size), h, &entries, &error);
    else if (kind == 1) readUnsol(c, h, &entries, &error);
    else readStore(c, h, &entries, &error);
  }
  ::close(fd);
  file["entries"] = entries;
  if (!error.empty()) file["error"] = error;
  return file;
}

namespace {

// Prints no error text, because runLists sends that to standard error. A file that could not be
// opened has neither signature nor entries, and one that failed before its header was decoded has
// no signature, hence the tests before each is read.
void printListFile(const Item &file) {
  static const char *const kNames[] = {"scan list", "unsol list", "store list"};
  const std::string kind = file["kind"];
  const char *name = kind == "scan" ? kNames[0] : kind == "unsol" ? kNames[1] : kNames[2];
  const std::string path = file["path"];
  if (!file["exists"].get<bool>()) {
    std::printf("%s %s: no file\n", name, path.c_str());
    return;
  }
  if (file.contains("signature"))
    std::printf("%s %s: signature=0x%08X revision=%u entries=%u\n", name, path.c_str(),
                file["signature"].get<uint32_t>(), file["revision"].get<uint32_t>(),
                file["count"].get<uint32_t>());
  if (file.contains("entries"))
    for (const Item &e : file["entries"]) std::printf("  %s\n", itemWords(e).c_str());
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for a negative char other than EOF.
  for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The services that have any list file in dir.
bool servicesIn(const std::string &dir, std::set<std::string> *out) {
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent *e = ::readdir(d)) {
    // The set keeps a service with three files down to one name and yields the services in sorted
    // order.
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
  bool json = false;
};

int runLists(const ListsArgs &a) {
  std::string dir = data_dir_or_setting(a.dataDir);
  std::set<std::string> services;
  if (!a.service.empty()) {
    // The name is matched in upper case, so "abc" reads the files of ABC. It is appended to the
    // directory as it stands, so a "/" in it would lead to another directory.
    std::string s = upper(a.service);
    if (s.size() > 31 || s.find('/') != std::string::npos) {
      complain("--service: a DLGP service name has 1 to 31 characters and no \"/\"");
      return 1;
    }
    services.insert(s);
  }
  struct stat st;
  // Tested before any file is read, so that a missing directory is an error and not three "no
  // file" lines for the service named.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    complain(dir + ": no such directory");
    return 1;
  }
  // The directory is searched only when no service was named. A named service is always reported,
  // even if none of its files exist.
  if (services.empty() && !servicesIn(dir, &services)) {
    complain(dir + ": cannot be read: " + std::strerror(errno));
    return 1;
  }
  if (services.empty() && !a.json) std::printf("no list files in %s\n", dir.c_str());
  bool ok = true;
  Item all = Item::array();
  for (const std::string &s : services) {
    Item files = Item::array();
    for (int kind = 0; kind < 3; ++kind) {
      Item file = readListFile(kind, dir + kPrefixes[kind] + s);
      if (!a.json) printListFile(file);
      // One damaged file does not stop the run: the others are still read, and the exit status
      // becomes 1. The complaint goes to standard error with --json too, while the document keeps
      // the error as well.
      if (file.contains("error")) {
        complain(file["path"].get<std::string>() + ": " + file["error"].get<std::string>());
        ok = false;
      }
      files.push_back(std::move(file));
    }
    all.push_back(Item{{"service", s}, {"files", std::move(files)}});
  }
  if (a.json) printJson(Item{{"data_dir", dir}, {"services", std::move(all)}});
  return ok ? 0 : 1;
}

}  // namespace

// Joins paths directly, so dataDir must end in "/". A directory that cannot be opened gives an
// empty array, as one without list files does.
Item serviceListItems(const std::string &dataDir) {
  std::set<std::string> services;
  Item all = Item::array();
  servicesIn(dataDir, &services);
  for (const std::string &s : services) {
    Item files = Item::array();
    for (int kind = 0; kind < 3; ++kind) files.push_back(readListFile(kind, dataDir + kPrefixes[kind] + s));
    all.push_back(Item{{"service", s}, {"files", std::move(files)}});
  }
  return all;
}

std::string data_dir_or_setting(const std::string &given) {
  if (given.empty()) return tavro::data_dir();
  return given.back() == '/' ? given : given + "/";
}

void add_lists_command(CLI::App &app, int *status) {
  // The callback runs inside app.parse, after this function has returned, so the arguments live in
  // a shared pointer that the callback copies. The status pointer is held as it is and must stay
  // valid until the parse ends.
  auto a = std::make_shared<ListsArgs>();
  CLI::App *sub = app.add_subcommand(
      "lists", "print the scan, unsol and store list files, one line per entry");
  sub->add_option("--data-dir", a->dataDir,
                  "the data directory (default: the setting data_dir, TAVRO_DATA_DIR)");
  sub->add_option("--service", a->service,
                  "the DLGP service whose files to print (default: every service that has one)");
  sub->add_flag("--json", a->json,
               "one JSON document: {data_dir, services: [{service, files: [{kind, path, "
               "exists, signature, revision, count, entries, error}]}]}");
  sub->callback([a, status] { *status = runLists(*a); });
}
