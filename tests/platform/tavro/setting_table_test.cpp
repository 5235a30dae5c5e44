// The settings table: the documented keys are the table's keys, values are
// held to their ranges, and the start-up check names what is wrong without
// quoting a value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"

namespace {

// Sets (or unsets) a variable for one scope and puts back what was there.
class ScopedVariable {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change to the environment. The name is kept as a bare pointer, so it must
  // outlive this object; the callers pass literals.
  ScopedVariable(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty optional means the variable did not exist and is removed again. A variable that was
  // set to "" holds a value and is put back as "".
  ~ScopedVariable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// A settings file for one scope, TAVRO_CONFIG naming it.
class ScopedSettingsFile {
 public:
  // The order matters: mkstemp fills in the X's, the text is written, TAVRO_CONFIG is pointed at
  // the path, and only then are the settings reloaded.
  explicit ScopedSettingsFile(const std::string &text) {
    char name[] = "/tmp/settings.XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) close(fd);
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // reload reads it.
    std::ofstream(path_) << text;
    config_.emplace("TAVRO_CONFIG", path_.c_str());
    tavro::reload_settings();
  }
  ~ScopedSettingsFile() {
    // Reset by hand because members are destroyed only after this body: without it the reload
    // below would still see TAVRO_CONFIG naming the removed file.
    config_.reset();
    std::remove(path_.c_str());
    tavro::reload_settings();
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  // Optional so that it can be built after path_ is known and undone before the last reload.
  std::optional<ScopedVariable> config_;
};

// A file that can't be opened reads as an empty string, with no failure here. The callers
// therefore check that they found at least one name.
std::string readSource(const char *relative) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A family is written with its name in angle brackets: device_<service>.
std::string keyOf(const std::string &written) { return written.substr(0, written.find('<')); }

// Two rows with the same key would collapse in this set. EveryRowIsWhole notices them instead, as
// FindSetting can return the address of only one.
std::set<std::string> tableKeys() {
  std::set<std::string> keys;
  for (const tavro::SettingRow &row : tavro::SettingTable()) keys.insert(std::string(row.key));
  return keys;
}

// The keys of docs/operations.md, Settings: the backquoted names before
// the colon of each item.
std::set<std::string> operationsKeys() {
  std::string text = readSource("docs/operations.md");
  size_t from = text.find("\n## Settings\n");
  // Starting at from + 1 steps over the newline that begins the Settings heading, which would
  // otherwise match as its own end. A heading of any level ends the section.
  size_t to = text.find("\n#", from + 1);
  std::istringstream section(text.substr(from, to - from));
  std::set<std::string> keys;
  std::string line;
  std::regex quoted("`([^`]+)`");
  while (std::getline(section, line)) {
    if (line.rfind("- `", 0) != 0) continue;
    // Cutting at the first ": " keeps backquoted words in an item's description from counting as
    // keys.
    std::string head = line.substr(0, line.find(": "));
    for (auto m = std::sregex_iterator(head.begin(), head.end(), quoted);
         m != std::sregex_iterator(); ++m) {
      std::string name = (*m)[1];
      // Names starting with TAVRO_ are variables, not keys, and are left out. A family loses its
      // bracketed part, so device_<service> becomes device_, as the table has it.
      if (name.rfind("TAVRO_", 0) != 0) keys.insert(keyOf(name));
    }
  }
  return keys;
}

TEST(SettingTable, TheDocumentedKeysAreTheTablesKeys) {
  std::set<std::string> table = tableKeys();
  std::set<std::string> documented = operationsKeys();
  ASSERT_FALSE(documented.empty()) << "docs/operations.md has no Settings list";
  for (const std::string &key : table)
    EXPECT_TRUE(documented.count(key)) << key << " is not in docs/operations.md, Settings";
  for (const std::string &key : documented)
    EXPECT_TRUE(table.count(key)) << key << " is documented but not in the settings table";

  // The README's table and the example file name only keys of the table.
  std::string readme = readSource("README.md");
  // Matches a table row at the start of a line and captures the name after the prefix, which is
  // lowered below to give the key: TAVRO_QUEUE_SYNC becomes queue_sync.
  std::regex variable("\n\\| `TAVRO_([A-Z_]+)`");
  int named = 0;
  for (auto m = std::sregex_iterator(readme.begin(), readme.end(), variable);
       m != std::sregex_iterator(); ++m) {
    std::string key = (*m)[1];
    if (key == "CONFIG") continue;  // names the file itself
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(table.count(key)) << "README names TAVRO_" << (*m)[1];
    named++;
  }
  // Without this count an unreadable README or a changed table layout would match nothing and
  // pass.
  EXPECT_GT(named, 0);
  std::istringstream example(readSource("packaging/examples/tavro.toml"));
  // The optional # takes in settings that are commented out, such as "#diag = true". Prose after
  // "# " does not match because of the blank.
  std::regex assignment("^#?([a-z_]+) = .*");
  std::string line;
  named = 0;
  while (std::getline(example, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, assignment)) continue;
    EXPECT_TRUE(table.count(m[1])) << "tavro.toml sets " << m[1];
    named++;
  }
  EXPECT_GT(named, 0);
}

TEST(SettingTable, EveryRowIsWhole) {
  for (const tavro::SettingRow &row : tavro::SettingTable()) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_FALSE(row.meaning.empty());
    // A family row is found only with a name behind it, so an x is appended: "device_x" must lead
    // to the device_ row. Comparing addresses proves the lookup returns this very row and not one
    // that merely looks like it.
    EXPECT_EQ(tavro::FindSetting(row.family ? std::string(row.key) + "x" : std::string(row.key)),
              &row);
    if (row.kind == tavro::SettingKind::kInt) {
      EXPECT_LE(row.min, row.int_default);
      EXPECT_LE(row.int_default, row.max);
    }
  }
  EXPECT_EQ(tavro::FindSetting("device_mysvc")->key, "device_");
  EXPECT_EQ(tavro::FindSetting("no_such_key"), nullptr);
  EXPECT_EQ(tavro::FindSetting("device_"), nullptr) << "a family key needs its name";
}

// What the accessors give: the variable over the file, the file over the
// default, an integer held to its range, an unparsable one its default.
TEST(SettingTable, AccessorsHoldValuesToTheTable) {
  ScopedSettingsFile file("queue_segment_kb = 1\nforward_window = 512\nqueue_sync = \"os\"\n"
                          "diag = true\nmonitor_port = 70000\n");
  EXPECT_EQ(tavro::settings::queue_segment_kb(), 4) << "held to the minimum";
  EXPECT_EQ(tavro::settings::forward_window(), 512);
  EXPECT_EQ(tavro::settings::queue_sync(), "os");
  EXPECT_TRUE(tavro::settings::diag());
  EXPECT_EQ(tavro::settings::monitor_port(), 70000) << "refused, not held: its reader says no";
  EXPECT_EQ(tavro::settings::queue_warn_percent(), 80) << "unset: the default";
  EXPECT_EQ(tavro::settings::receive_queue_replies(7), 7) << "unset: the derived default";
  {
    // These variables change without a reload, so the accessors must look at the environment on
    // each call. When the block ends, the file's 512 has to show again, also without a reload.
    ScopedVariable window("TAVRO_FORWARD_WINDOW", "100000");
    EXPECT_EQ(tavro::settings::forward_window(), 65536) << "the variable wins, held to the max";
    ScopedVariable sync("TAVRO_QUEUE_SYNC", "sometimes");
    EXPECT_EQ(tavro::settings::queue_sync(), "batched") << "not a choice: the default";
    ScopedVariable warn("TAVRO_QUEUE_WARN_PERCENT", "12abc");
    EXPECT_EQ(tavro::settings::queue_warn_percent(), 80) << "not a number: the default";
    ScopedVariable empty("TAVRO_COLLAB_FILE", "");
    EXPECT_EQ(tavro::settings::collab_file("derived"), "") << "a variable set empty is a value";
  }
  EXPECT_EQ(tavro::settings::forward_window(), 512);
  // With the variable gone and no line in the file, the caller's derived value returns; inside the
  // block the empty variable had displaced it.
  EXPECT_EQ(tavro::settings::collab_file("derived"), "derived");
  ScopedVariable device("TAVRO_DEVICE_MYSVC", "DEV1");
  // The service name is matched to the variable in upper case, and the second argument is the
  // fallback when no device is set.
  EXPECT_EQ(tavro::settings::device("mysvc", "MYSVC"), "DEV1");
  EXPECT_EQ(tavro::settings::device("other", "OTHER"), "OTHER");
}

TEST(SettingTable, CheckNamesUnknownKeysAndBadValuesOnceEach) {
  // Mixes faults with sound settings: nats_password, device_mysvc and forward_window = 300 must
  // produce no line. The two variables add one value out of range and one secret.
  ScopedSettingsFile file(
      "forward_windw = 12\nqueue_segment_kb = 1\nmonitor_port = 70000\nqueue_sync = \"fast\"\n"
      "store_batch_ms = \"soon\"\ndiag = \"maybe\"\nnats_password = \"hunter2-secret\"\n"
      "device_mysvc = \"DEV1\"\nforward_window = 300\n");
  ScopedVariable window("TAVRO_STREAM_WINDOW", "0");
  ScopedVariable token("TAVRO_NATS_TOKEN", "token-secret-77");
  const std::string &p = file.path();
  std::vector<std::string> expected = {
      "settings file " + p + ": unknown key \"forward_windw\" is ignored",
      "setting diag (settings file " + p +
          ") is not a flag (1, true, yes, on, or 0, false, no, off); it reads as off",
      "setting stream_window (TAVRO_STREAM_WINDOW) = 0 is outside 1..65536; 1 is used",
      "setting queue_sync (settings file " + p + ") is none of every, batched, os; batched is used",
      "setting store_batch_ms (settings file " + p + ") is not a whole number; its default is used",
      "setting queue_segment_kb (settings file " + p + ") = 1 is outside 4..1048576; 4 is used",
      "setting monitor_port (settings file " + p +
          ") = 70000 is outside 0..65535; the monitoring endpoint is not started",
  };
  std::vector<std::string> lines = tavro::CheckSettings();
  // Compares the whole list, so an extra line, a repeated one or a different order fails too.
  EXPECT_EQ(lines, expected);
  // Stays useful when the comparison above fails, since EXPECT_EQ does not stop the test: a leaked
  // secret is still reported by itself. Numbers out of range may be quoted, text values may not.
  for (const std::string &line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << "a secret in: " << line;
    EXPECT_EQ(line.find("fast"), std::string::npos) << "a text value quoted: " << line;
  }
}

TEST(SettingTable, NothingToSayAboutGoodSettings) {
  // Covers accepted forms that could be mistaken for faults: 0 as a flag, and a device_ key that
  // exists only as a family.
  ScopedSettingsFile file("nats_url = \"nats://127.0.0.1:4222\"\nqueue_sync_ms = 50\n"
                          "diag = 0\ndevice_mysvc = \"D\"\n");
  ScopedVariable window("TAVRO_FORWARD_WINDOW", "1");
  EXPECT_TRUE(tavro::CheckSettings().empty());
}

}  // namespace
