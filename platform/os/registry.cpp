/*
 * Parses an INI file into an immutable list of sections and answers key and value queries from it.
 * A key opened from the top loads the file afresh, and keys opened below it share that snapshot,
 * so later edits to the file show only after another open from the top. Keys are not stored as a
 * tree: each query scans the sections and compares normalized paths. Results are errno values, and
 * a closed key gives EINVAL.
 */
#include "platform/os/registry.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"

struct RegistryData {
  struct Section {
    std::string path;
    std::map<std::string, std::string> values;  // name in lower case
  };
  // Kept in file order, repeated headers included; subkey order and value precedence depend on it.
  std::vector<Section> sections;
};

namespace {

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Key paths compare in lower case without leading or trailing separators.
std::string norm(const std::string &path) {
  std::string p = trim(path);
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return lower(p);
}

int32_t load(std::shared_ptr<const RegistryData> *out) {
  std::string path = RegistryFilePath();
  std::ifstream in(path);
  if (!in) return errno == ENOENT || errno == 0 ? ENOENT : (errno == EACCES ? EACCES : EIO);
  auto data = std::make_shared<RegistryData>();
  std::string line;
  RegistryData::Section *cur = nullptr;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      data->sections.push_back({trim(t.substr(1, t.size() - 2)), {}});
      // Taken again after each push_back, which may move the sections and leave the old pointer
      // dangling.
      cur = &data->sections.back();
      continue;
    }
    size_t eq = t.find('=');
    // Lines before the first header or without "=" are dropped. The split is at the first "=", so
    // a value may contain more of them; a name repeated within a section keeps its last value.
    if (cur && eq != std::string::npos) cur->values[lower(trim(t.substr(0, eq)))] = trim(t.substr(eq + 1));
  }
  // getline stops alike at end of file and on a read error; only bad() tells them apart, and *out
  // stays unset.
  if (in.bad()) return EIO;
  *out = std::move(data);
  return 0;
}

// The names of the keys right below key, in file order.
std::vector<std::string> subkeys(const RegistryKey &key) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  std::string base = norm(key.path);
  for (const auto &s : key.data->sections) {
    std::string p = trim(s.path);
    while (!p.empty() && p.front() == '\\') p.erase(0, 1);
    std::string n = lower(p);
    if (!base.empty()) {
      // Below "a\b", "a\bcd" is skipped because its byte 3 is "c", while "a\b\c" passes and leaves
      // "c".
      if (n.size() <= base.size() + 1 || n.compare(0, base.size(), base) != 0 || n[base.size()] != '\\')
        continue;
      // Lowering keeps the length, so offsets found in n also fit p, which still has the file's
      // letter case.
      p = p.substr(base.size() + 1);
    }
    std::string name = p.substr(0, p.find('\\'));
    while (!name.empty() && name.back() == '\\') name.pop_back();
    if (name.empty()) continue;
    bool dup = false;
    for (const auto &x : seen) dup |= x == lower(name);
    if (dup) continue;
    seen.push_back(lower(name));
    out.push_back(name);
  }
  return out;
}

bool key_exists(const RegistryData &d, const std::string &path) {
  std::string want = norm(path);
  if (want.empty()) return true;
  for (const auto &s : d.sections) {
    std::string n = norm(s.path);
    if (n == want || (n.size() > want.size() && n.compare(0, want.size(), want) == 0 && n[want.size()] == '\\'))
      return true;
  }
  return false;
}

}  // namespace

std::string RegistryFilePath() {
  return tavro::settings::registry_file(tavro::data_dir() + "registry.ini");
}

int32_t RegistryOpenKey(const RegistryKey *parent, const std::string &path, RegistryKey *out) {
  if (!out) return EINVAL;
  std::shared_ptr<const RegistryData> data;
  std::string full = path;
  // A parent without data counts as none: the file is loaded and path is taken from the top.
  if (parent && parent->data) {
    data = parent->data;
    full = parent->path + "\\" + path;
  } else if (int32_t rc = load(&data); rc != 0) {
    return rc;
  }
  if (!key_exists(*data, full)) return ENOENT;
  out->data = std::move(data);
  out->path = full;
  return 0;
}

int32_t RegistrySubkeyCount(const RegistryKey &key, uint32_t *count) {
  if (!key.data || !count) return EINVAL;
  *count = static_cast<uint32_t>(subkeys(key).size());
  return 0;
}

int32_t RegistryEnumSubkey(const RegistryKey &key, uint32_t index, std::string *name) {
  if (!key.data || !name) return EINVAL;
  std::vector<std::string> all = subkeys(key);
  if (index >= all.size()) return ENOENT;
  *name = all[index];
  return 0;
}

int32_t RegistryQueryInt32(const RegistryKey &key, const std::string &value, int32_t *out) {
  if (!key.data || !out) return EINVAL;
  std::string want = norm(key.path);
  for (const auto &s : key.data->sections) {
    if (norm(s.path) != want) continue;
    auto it = s.values.find(lower(value));
    // The key may appear in several sections; the first one holding the value wins.
    if (it == s.values.end()) continue;
    const char *text = it->second.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 0);
    // Rejects empty text, trailing characters and numbers outside INT32_MIN to UINT32_MAX;
    // 4294967295 passes and becomes -1.
    if (errno || end == text || *end || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
      return EINVAL;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return 0;
  }
  return ENOENT;
}

void RegistryCloseKey(RegistryKey *key) {
  if (!key) return;
  // Drops only this key's share of the snapshot; keys opened below it stay usable.
  key->data.reset();
  key->path.clear();
}
