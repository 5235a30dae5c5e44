#include "platform/tavro/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <toml++/toml.h>

#include "platform/tavro/mutex.h"
#include "platform/tavro/setting_table.h"

namespace tavro {
namespace {

// The settings file, read once. Function-local, so a setting read during
// static initialisation finds it constructed; made once and never
// destroyed, so a setting read during exit finds it still there: the queue
// status writer's guard publishes (and reads the data directory) from a
// static destructor that may run after this file's statics would have
// gone. The cost is one table left to the end of the process.
struct SettingsFile {
  Mutex mu;
  bool loaded GUARDED_BY(mu) = false;
  toml::table table GUARDED_BY(mu);
};
SettingsFile &settings_file() {
  static SettingsFile *f = new SettingsFile;
  return *f;
}

std::string env_name(std::string_view key) {
  std::string name = "TAVRO_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Reads the file once; a file that does not parse is ignored with one line
// on standard error, since the log itself depends on the settings.
void load_file(SettingsFile *f) REQUIRES(f->mu) {
  if (f->loaded) return;
  f->loaded = true;
  const char *path = std::getenv("TAVRO_CONFIG");
  if (!path || !*path) return;
  // toml++ reports parse errors by exception; they stop here.
  try {
    f->table = toml::parse_file(path);
  } catch (const toml::parse_error &e) {
    std::fprintf(stderr, "tavro: settings file %s not read: %s\n", path,
                 std::string(e.description()).c_str());
  }
}

// The file's value of key as text; false when it has none of a plain type.
bool file_value(SettingsFile *f, std::string_view key, std::string *out) REQUIRES(f->mu) {
  load_file(f);
  const toml::node *n = f->table.get(key);
  if (!n) return false;
  if (auto s = n->value<std::string>()) *out = *s;
  else if (auto i = n->value<int64_t>()) *out = std::to_string(*i);
  else if (auto b = n->value<bool>()) *out = *b ? "1" : "0";
  else if (auto d = n->value<double>()) *out = std::to_string(*d);
  else return false;
  return true;
}

}  // namespace

std::string setting(std::string_view key, std::string_view def) {
  std::string env = env_name(key);
  if (const char *v = std::getenv(env.c_str())) return v;
  SettingsFile &f = settings_file();
  MutexLock lock(&f.mu);
  std::string value;
  return file_value(&f, key, &value) ? value : std::string(def);
}

bool setting_given(std::string_view key, std::string *value, std::string *where) {
  std::string env = env_name(key);
  if (const char *v = std::getenv(env.c_str())) {
    *value = v;
    *where = env;
    return true;
  }
  SettingsFile &f = settings_file();
  MutexLock lock(&f.mu);
  if (!file_value(&f, key, value)) return false;
  const char *path = std::getenv("TAVRO_CONFIG");
  *where = std::string("settings file ") + (path ? path : "");
  return true;
}

std::vector<std::string> settings_file_keys(std::string *path) {
  const char *p = std::getenv("TAVRO_CONFIG");
  *path = p ? p : "";
  SettingsFile &f = settings_file();
  MutexLock lock(&f.mu);
  load_file(&f);
  std::vector<std::string> keys;
  for (const auto &entry : f.table) keys.emplace_back(entry.first.str());
  return keys;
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
  SettingsFile &f = settings_file();
  MutexLock lock(&f.mu);
  f.loaded = false;
  f.table = toml::table{};
}

std::string data_dir() {
  std::string d = settings::data_dir();
  if (d.empty()) d = "./";
  if (d.back() != '/') d += '/';
  return d;
}

}  // namespace tavro
