#include "lists/older_store_queues.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/printable_name.h"
#include "base/store_log.h"

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string fileNameOf(const StoreListEntry &e) {
  return std::string(e.FileName, strnlen(e.FileName, sizeof e.FileName));
}

// Why the older queue of entry i cannot be taken over, or "" when it can:
// another entry's queue has that name, another dotted entry's older name
// is the same, or the entry's own queue is there already.
std::string obstacle(const StoreListTable *table, int32_t bound, int32_t i,
                     const std::string &older) {
  for (int32_t j = 0; j < bound; ++j) {
    const StoreListEntry &other = table->entries[j];
    if (j == i || other.existsInList != 1) continue;
    Printable node(other.msgDest.node), service(other.msgDest.service);
    if (fileNameOf(other) == older)
      return std::string("it is the queue of store list entry ") + node.s + "/" + service.s +
             ", which forwards its records; if some of them were stored for the dotted node, "
             "hand them over with sfctl export";
    if (OlderStoreFileName(other) == older)
      return std::string("store list entry ") + node.s + "/" + service.s +
             " had the same older name; stop the store process, hand the records over with "
             "sfctl export and remove the older queue";
  }
  std::string current = fileNameOf(table->entries[i]);
  if (exists(current))
    return "the entry's own queue " + current +
           " exists too; stop the store process, hand the older queue's records over with "
           "sfctl export and remove it (or move it in place of an empty " + current + ")";
  return "";
}

}  // namespace

std::string OlderStoreFileName(const StoreListEntry &e) {
  std::string node(e.msgDest.node, strnlen(e.msgDest.node, sizeof e.msgDest.node));
  if (node.find('.') == std::string::npos) return "";
  std::string service(e.msgDest.service, strnlen(e.msgDest.service, sizeof e.msgDest.service));
  for (char &c : node)
    if (c == '.') c = '_';
  std::string current = fileNameOf(e);
  size_t slash = current.rfind('/');
  std::string dir = slash == std::string::npos ? "" : current.substr(0, slash + 1);
  return dir + "TAVRO_STORE_" + node + "." + service;
}

int32_t AdoptOlderStoreQueues(const StoreListTable *table) {
  int32_t bound = SearchBound(table->count), taken = 0;
  for (int32_t i = 0; i < bound; ++i) {
    const StoreListEntry &e = table->entries[i];
    if (e.existsInList != 1) continue;
    std::string older = OlderStoreFileName(e);
    if (older.empty() || !isDirectory(older)) continue;
    Printable node(e.msgDest.node), service(e.msgDest.service);
    std::string current = fileNameOf(e);
    std::string why = obstacle(table, bound, i, older);
    if (why.empty() && ::rename(older.c_str(), current.c_str()) != 0)
      why = std::string("it could not be renamed (") + std::strerror(errno) +
            "); rename it to " + current + " while the store process is stopped";
    if (!why.empty()) {
      LogStoreText("HV.77 Store task left the store queue %s that an older version made for "
                   "%s/%s: %s\n",
                   older.c_str(), node.s, service.s, why.c_str());
      continue;
    }
    LogStoreText("HV.77 Store task took over the store queue %s that an older version made for "
                 "%s/%s: renamed to %s\n",
                 older.c_str(), node.s, service.s, current.c_str());
    ++taken;
  }
  return taken;
}
