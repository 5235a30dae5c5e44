// Settings of every program of the system: a TOML file named by
// TAVRO_CONFIG, each key overridable by an environment variable.
// The key "nats_url" is read from TAVRO_NATS_URL, else from nats_url in
// the file, else the default. docs/operations.md lists every key.
#ifndef TAVRO_SETTINGS_H
#define TAVRO_SETTINGS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro {

// The value of a setting, or def when neither the environment nor the
// file has it. key is lower case without the "TAVRO_" prefix.
std::string setting(std::string_view key, std::string_view def = "");
int64_t setting_int(std::string_view key, int64_t def);
bool setting_bool(std::string_view key, bool def);
// Forgets the cached file (tests change TAVRO_CONFIG between cases).
void reload_settings();

// The data directory, always ending in "/" (default: ./data/).
std::string data_dir();

}  // namespace tavro

#endif
