/*
 * Expands the one settings table three times: into constant rows, into the typed accessors, and
 * into the list that lookups and checks walk, so a key added to the table reaches all three. An
 * accessor fetches the text through setting() or setting_bool() on each call and fits it to its
 * row. check_value applies the same number parser, range and choice list to the values given, so
 * its lines tell what the accessors will do.
 */
#include "platform/tavro/setting_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/tavro/settings.h"

namespace tavro {
namespace {

#define TAVRO_ROW_TEXT(k, d, m) \
  constexpr SettingRow k##_row{#k, SettingKind::kText, d, 0, 0, 0, "", "", false, m};
#define TAVRO_ROW_SECRET(k, d, m) \
  constexpr SettingRow k##_row{#k, SettingKind::kSecret, d, 0, 0, 0, "", "", false, m};
#define TAVRO_ROW_CHOICE(k, d, c, m) \
  constexpr SettingRow k##_row{#k, SettingKind::kChoice, d, 0, 0, 0, c, "", false, m};
// The build fails on a default outside its range, because int_value returns the default without
// clamping it.
#define TAVRO_ROW_INT(k, d, lo, hi, r, m)                                                    \
  static_assert((lo) <= (d) && (d) <= (hi), #k ": default outside its range");             \
  constexpr SettingRow k##_row{#k, SettingKind::kInt, "", d, lo, hi, "", r, false, m};
#define TAVRO_ROW_FLAG(k, d, m) \
  constexpr SettingRow k##_row{#k, SettingKind::kFlag, "", d, 0, 1, "", "", false, m};
TAVRO_SETTING_TABLE(TAVRO_ROW_TEXT, TAVRO_ROW_SECRET, TAVRO_ROW_CHOICE, TAVRO_ROW_INT,
                    TAVRO_ROW_FLAG)

constexpr SettingRow device_row{"device_", SettingKind::kText, "", 0, 0, 0, "", "", true,
                                "the device of gateway service <service> (lower case); unset: "
                                "the service name"};

// A whole number, as setting_int has always read one: all of the text.
bool parse_int(const std::string &text, int64_t *out) {
  // strtoll leaves end at the NUL for an empty text too, which would pass as 0.
  if (text.empty()) return false;
  char *end = nullptr;
  // Leading blanks pass and trailing ones fail. A number too large comes back as the largest long
  // long, which a clamping row brings down to its max.
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (!end || *end != '\0') return false;
  *out = n;
  return true;
}

// Unset, empty and unreadable values all give when_unset, unclamped. With forward_window's range
// 1..65536, a given 70000 gives 65536; monitor_port has a refused text, so 70000 comes back
// unchanged.
int64_t int_value(const SettingRow &row, int64_t when_unset) {
  int64_t n = 0;
  if (!parse_int(setting(row.key, ""), &n)) return when_unset;
  // A refused value goes to its reader as given, which turns it down.
  return row.refused.empty() ? std::clamp(n, row.min, row.max) : n;
}

bool is_choice(const SettingRow &row, std::string_view value) {
  std::string_view rest = row.choices;
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    // Without another bar, substr takes the whole rest, so the last word is compared too. Only
    // whole words match: "batch" is not "batched".
    if (rest.substr(0, bar) == value) return true;
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  return false;
}

std::string choices_text(const SettingRow &row) {
  std::string out(row.choices);
  std::replace(out.begin(), out.end(), '|', ',');
  size_t at = 0;
  while ((at = out.find(',', at)) != std::string::npos) out.insert(++at, " ");
  return out;
}

// The first four are the words setting_bool reads as on; the others read as off like any unlisted
// text, and are here only to draw no warning.
constexpr std::string_view kFlagWords[] = {"1", "true", "yes", "on", "0", "false", "no", "off"};

// A key from a file as a line may show it: printable, at most 64 bytes.
std::string printable_key(const std::string &key) {
  std::string out;
  for (char c : key.substr(0, 64))
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// One line for a value given that its row does not take; "" when it does.
std::string check_value(const SettingRow &row, const std::string &value, const std::string &where) {
  std::string head = "setting " + std::string(row.key) + " (" + where + ")";
  switch (row.kind) {
    case SettingKind::kInt: {
      int64_t n = 0;
      if (value.empty()) return "";
      if (!parse_int(value, &n)) return head + " is not a whole number; its default is used";
      if (n >= row.min && n <= row.max) return "";
      std::string range = std::to_string(row.min) + ".." + std::to_string(row.max);
      // queue_warn_percent = 150 ends in "is outside 1..100; 100 is used"; monitor_port = 70000
      // ends in "the monitoring endpoint is not started".
      std::string action = row.refused.empty()
                               ? std::to_string(std::clamp(n, row.min, row.max)) + " is used"
                               : std::string(row.refused);
      return head + " = " + std::to_string(n) + " is outside " + range + "; " + action;
    }
    case SettingKind::kChoice:
      // An empty value is reported here, unlike for numbers and flags: it is no choice, and the
      // accessor falls back to the default.
      if (is_choice(row, value)) return "";
      return head + " is none of " + choices_text(row) + "; " + std::string(row.text_default) +
             " is used";
    case SettingKind::kFlag:
      if (value.empty() ||
          std::find(std::begin(kFlagWords), std::end(kFlagWords), value) != std::end(kFlagWords))
        return "";
      return head + " is not a flag (1, true, yes, on, or 0, false, no, off); it reads as off";
    case SettingKind::kText:
    case SettingKind::kSecret:
      break;
  }
  return "";
}

}  // namespace

namespace settings {
// A value given as empty text is returned empty; the default stands only for an absent one.
#define TAVRO_DEFINE_TEXT(k, d, m)                                                  \
  std::string k() { return setting(k##_row.key, k##_row.text_default); }           \
  std::string k(std::string_view when_unset) { return setting(k##_row.key, when_unset); }
#define TAVRO_DEFINE_CHOICE(k, d, c, m)                             \
  std::string k() {                                                 \
    std::string v = setting(k##_row.key, k##_row.text_default);     \
    return is_choice(k##_row, v) ? v : std::string(k##_row.text_default); \
  }
#define TAVRO_DEFINE_INT(k, d, lo, hi, r, m)                       \
  int64_t k() { return int_value(k##_row, k##_row.int_default); } \
  int64_t k(int64_t when_unset) { return int_value(k##_row, when_unset); }
#define TAVRO_DEFINE_FLAG(k, d, m) \
  bool k() { return setting_bool(k##_row.key, k##_row.int_default != 0); }
TAVRO_SETTING_TABLE(TAVRO_DEFINE_TEXT, TAVRO_DEFINE_TEXT, TAVRO_DEFINE_CHOICE, TAVRO_DEFINE_INT,
                    TAVRO_DEFINE_FLAG)

std::string device(std::string_view service, std::string_view when_unset) {
  return setting(std::string(device_row.key) + std::string(service), when_unset);
}
}  // namespace settings

const std::vector<SettingRow> &SettingTable() {
#define TAVRO_LIST_TEXT(k, d, m) k##_row,
#define TAVRO_LIST_CHOICE(k, d, c, m) k##_row,
#define TAVRO_LIST_INT(k, d, lo, hi, r, m) k##_row,
  // Built once, on first use; FindSetting returns pointers into it, so it must not change
  // afterwards.
  static const std::vector<SettingRow> rows = {
      TAVRO_SETTING_TABLE(TAVRO_LIST_TEXT, TAVRO_LIST_TEXT, TAVRO_LIST_CHOICE, TAVRO_LIST_INT,
                          TAVRO_LIST_TEXT) device_row};
  return rows;
}

const SettingRow *FindSetting(std::string_view key) {
  for (const SettingRow &row : SettingTable()) {
    // The prefix alone names no service: device_ matches nothing, device_pump does.
    if (row.family ? key.size() > row.key.size() && key.substr(0, row.key.size()) == row.key
                   : key == row.key)
      return &row;
  }
  return nullptr;
}

std::vector<std::string> CheckSettings() {
  std::vector<std::string> lines;
  std::string path;
  for (const std::string &key : settings_file_keys(&path)) {
    if (!FindSetting(key))
      lines.push_back("settings file " + path + ": unknown key \"" + printable_key(key) +
                      "\" is ignored");
  }
  for (const SettingRow &row : SettingTable()) {
    std::string value, where;
    // setting_given prefers the variable, so a bad file value hidden by a good variable draws no
    // line. A family row has no single key to look up.
    if (row.family || !setting_given(row.key, &value, &where)) continue;
    std::string line = check_value(row, value, where);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

void WarnAboutSettings(const char *program) {
  for (const std::string &line : CheckSettings()) std::fprintf(stderr, "%s: %s\n", program, line.c_str());
}

}  // namespace tavro
