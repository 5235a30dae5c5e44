// The process log: timestamped lines to a file in the log directory of the
// settings, else standard error; every line also reaches the test sink.
// Under a service manager whose journal reads standard error, the journal
// wins over the log directory, so a unit's lines land in one place.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/tavro_test.h"

namespace tavro {
namespace {

Mutex g_mu;
FILE *g_file GUARDED_BY(g_mu) = nullptr;
bool g_opened GUARDED_BY(g_mu) = false;
TavroLogSink g_sink GUARDED_BY(g_mu) = nullptr;
void *g_sink_ctx GUARDED_BY(g_mu) = nullptr;
std::atomic<int> g_diag_override{-1};
std::string g_app GUARDED_BY(g_mu);
std::string g_node GUARDED_BY(g_mu);
std::string g_diag_app GUARDED_BY(g_mu);
std::string g_diag_device GUARDED_BY(g_mu);

std::string program_name() {
  char buf[64] = {0};
  FILE *f = std::fopen("/proc/self/comm", "r");
  if (f) {
    if (std::fgets(buf, sizeof buf, f)) buf[std::strcspn(buf, "\n")] = 0;
    std::fclose(f);
  }
  return buf[0] ? buf : "tavro";
}

// True when standard error is the journal's stream: $JOURNAL_STREAM holds
// the device and inode of the stream the service manager connected, and
// they match file descriptor 2 (a child that inherited the variable but
// writes elsewhere does not match).
bool stderr_is_journal() {
  const char *v = std::getenv("JOURNAL_STREAM");
  uintmax_t dev = 0, ino = 0;
  if (v == nullptr || std::sscanf(v, "%" SCNuMAX ":%" SCNuMAX, &dev, &ino) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

// Opens the log file on first use; the name is the application's.
FILE *out_locked() REQUIRES(g_mu) {
  if (g_opened) return g_file ? g_file : stderr;
  g_opened = true;
  std::string dir = settings::log_dir();
  if (!dir.empty() && !stderr_is_journal()) {
    ::mkdir(dir.c_str(), 0755);
    if (dir.back() != '/') dir += '/';
    std::string name = g_app.empty() ? program_name() : g_app;
    g_file = std::fopen((dir + name + ".log").c_str(), "a");
  }
  return g_file ? g_file : stderr;
}

}  // namespace

std::string app_name() {
  MutexLock lock(&g_mu);
  return g_app;
}

void set_app_name(const std::string &name, const std::string &node) {
  MutexLock lock(&g_mu);
  if (g_file && name != g_app) {
    std::fclose(g_file);
    g_file = nullptr;
    g_opened = false;
  }
  g_app = name;
  g_node = node;
}

std::string printable(const std::string &text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    out += 'x';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

void write_log(const char *kind, const char *source, int32_t id, const std::string &text) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec / 1000000) % 1000);
  MutexLock lock(&g_mu);
  FILE *f = out_locked();
  if (id != 0)
    std::fprintf(f, "%s %s [%s] %d %s\n", stamp, kind, source, static_cast<int>(id), text.c_str());
  else
    std::fprintf(f, "%s %s [%s] %s\n", stamp, kind, source, text.c_str());
  std::fflush(f);
  if (g_sink) g_sink(kind, source, id, text.c_str(), g_sink_ctx);
}

}  // namespace tavro

extern "C" void tavro_set_log_sink(TavroLogSink sink, void *ctx) {
  tavro::guarded(nullptr, [&] {
    tavro::MutexLock lock(&tavro::g_mu);
    tavro::g_sink = sink;
    tavro::g_sink_ctx = ctx;
  });
}

extern "C" void tavro_reopen_log(void) {
  tavro::guarded(nullptr, [] {
    tavro::MutexLock lock(&tavro::g_mu);
    if (tavro::g_file) std::fclose(tavro::g_file);
    tavro::g_file = nullptr;
    tavro::g_opened = false;  // the next line opens the file by its name again
  });
}

extern "C" void tavro_test_set_diag(int on) { tavro::g_diag_override = on ? 1 : 0; }

extern "C" int32_t TAVRO_DIAG_LOGSTATE(void) {
  return tavro::guarded(nullptr, 1, [] {
    int o = tavro::g_diag_override.load();
    bool on = o >= 0 ? o == 1 : tavro::settings::diag();
    return on ? 0 : 1;
  });
}

extern "C" void TAVRO_DIAG_SETAPP(const char *name, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    tavro::MutexLock lock(&tavro::g_mu);
    tavro::g_diag_app = name ? name : "";
  });
}

extern "C" void TAVRO_DIAG_SETDEVICE(const char *device, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    tavro::MutexLock lock(&tavro::g_mu);
    tavro::g_diag_device = device ? device : "";
  });
}

// Trace lines are informational: written only while the diag setting is
// on, so a quiet process does not log every pass of its main loop.
extern "C" void TAVRO_DIAG_LOG(const char *level, int32_t id, const char *text, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (TAVRO_DIAG_LOGSTATE() != 0) return;
  tavro::guarded(blk, [&] { tavro::write_log("DIAG", level ? level : "", id, text ? text : ""); });
}

extern "C" void TAVRO_SERVER_LOGMSG(const char *service, const char *text, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    std::string t = text ? text : "";
    while (!t.empty() && t.back() == '\n') t.pop_back();
    tavro::write_log("MSG", service ? service : "", 0, t);
  });
}

static std::string block_text(const StatusBlock *blk) {
  std::string out;
  if (!blk) return out;
  for (int i = 0; i < TAVRO_BLK_SLOTS && blk->code[i] != -1; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "%sfacility=%d error=%d: ", out.empty() ? "" : "; ",
                  static_cast<int>(blk->facility[i]), static_cast<int>(blk->code[i]));
    out += head;
    out += tavro::code_text(blk->facility[i], blk->code[i]);
  }
  return out;
}

extern "C" void TAVRO_SERVER_LOGBLK(const char *service, const StatusBlock *blk,
                                    StatusBlock *spare) {
  TAVRO_SERVER_INITBLK(spare);
  if (!blk || blk->code[0] == -1) return;
  tavro::guarded(spare, [&] {
    tavro::write_log("BLK", service ? service : "", 0, block_text(blk));
  });
}

extern "C" void TAVRO_SERVER_LOGBLK_EX(const char *service, const StatusBlock *blk,
                                       const char *text, StatusBlock *spare) {
  TAVRO_SERVER_INITBLK(spare);
  if (!blk || blk->code[0] == -1) return;
  tavro::guarded(spare, [&] {
    tavro::write_log("BLK", service ? service : "", 0, block_text(blk) + (text ? text : ""));
  });
}

extern "C" void KernelDebugLog(const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  tavro::guarded(nullptr, [&] {
    std::string t = buf;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    tavro::write_log("KDBG", "", 0, t);
  });
}
