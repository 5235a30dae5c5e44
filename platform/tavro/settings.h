// Settings of every program of the system: a TOML file named by
// TAVRO_CONFIG, each key overridable by an environment variable.
// The key "nats_url" is read from TAVRO_NATS_URL, else from nats_url in
// the file, else the default. Programs read them through the settings
// table (setting_table.h), which holds every key with its default and range.
#ifndef TAVRO_SETTINGS_H
#define TAVRO_SETTINGS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The value of a setting, or def when neither the environment nor the
// file has it. key is lower case without the "TAVRO_" prefix. The settings
// table's accessors are built on these; every other reader goes through
// the table, so that each key has one default and one range.
std::string setting(std::string_view key, std::string_view def = "");
int64_t setting_int(std::string_view key, int64_t def);
bool setting_bool(std::string_view key, bool def);
// Forgets the cached file (tests change TAVRO_CONFIG between cases).
void reload_settings();

// For the settings table's check (setting_table.h): the value given for
// key and where (its TAVRO_ variable, else the file); false when neither
// has it.
bool setting_given(std::string_view key, std::string *value, std::string *where);
// The keys of the settings file, and its path in *path ("" without one).
std::vector<std::string> settings_file_keys(std::string *path);

// The data directory, always ending in "/" (default: ./data/).
std::string data_dir();

}  // namespace tavro

#endif
