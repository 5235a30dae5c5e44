#include "platform/tavro/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <toml++/toml.h>

namespace tavro {
namespace {

// Function-local, so a setting read during static initialisation finds
// them constructed; made once and never destroyed, so a setting read during
// exit finds them still there: the queue status writer's guard publishes
// (and reads the data directory) from a static destructor that may run
// after this file's statics would have gone. The cost is one table left to
// the end of the process.
std::mutex &mu() {
  static std::mutex *m = new std::mutex;
  return *m;
}
bool g_loaded = false;
toml::table &file() {
  static toml::table *t = new toml::table;
  return *t;
}

std::string env_name(std::string_view key) {
  std::string name = "TAVRO_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Reads the file once; a file that does not parse is ignored with one line
// on standard error, since the log itself depends on the settings.
void load_file_locked() {
  if (g_loaded) return;
  g_loaded = true;
  const char *path = std::getenv("TAVRO_CONFIG");
  if (!path || !*path) return;
  // toml++ reports parse errors by exception; they stop here.
  try {
    file() = toml::parse_file(path);
  } catch (const toml::parse_error &e) {
    std::fprintf(stderr, "tavro: settings file %s not read: %s\n", path,
                 std::string(e.description()).c_str());
  }
}

}  // namespace

std::string setting(std::string_view key, std::string_view def) {
  std::string env = env_name(key);
  if (const char *v = std::getenv(env.c_str())) return v;
  std::lock_guard<std::mutex> lock(mu());
  load_file_locked();
  const toml::node *n = file().get(key);
  if (!n) return std::string(def);
  if (auto s = n->value<std::string>()) return *s;
  if (auto i = n->value<int64_t>()) return std::to_string(*i);
  if (auto b = n->value<bool>()) return *b ? "1" : "0";
  if (auto d = n->value<double>()) return std::to_string(*d);
  return std::string(def);
}

int64_t setting_int(std::string_view key, int64_t def) {
  std::string v = setting(key, "");
  if (v.empty()) return def;
  char *end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  return (end && *end == '\0') ? n : def;
}

bool setting_bool(std::string_view key, bool def) {
  std::string v = setting(key, "");
  if (v.empty()) return def;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

void reload_settings() {
  std::lock_guard<std::mutex> lock(mu());
  g_loaded = false;
  file() = toml::table{};
}

std::string data_dir() {
  std::string d = setting("data_dir", "./data/");
  if (d.empty()) d = "./";
  if (d.back() != '/') d += '/';
  return d;
}

}  // namespace tavro
