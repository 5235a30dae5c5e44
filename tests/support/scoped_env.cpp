#include "tests/support/scoped_env.h"

#include <cstdlib>

#include "platform/tavro/settings.h"

// The settings file is cached by its name (TAVRO_CONFIG): every change
// forgets it, so a later read finds the file the environment names now.

ScopedEnv::ScopedEnv(const std::map<std::string, std::string> &vars) {
  for (const auto &kv : vars) Set(kv.first, kv.second);
}

void ScopedEnv::note(const std::string &name) {
  const char *was = std::getenv(name.c_str());
  saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
}

void ScopedEnv::Set(const std::string &name, const std::string &value) {
  note(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  tavro::reload_settings();
}

void ScopedEnv::Unset(const std::string &name) {
  note(name);
  ::unsetenv(name.c_str());
  tavro::reload_settings();
}

void ScopedEnv::Restore() {
  if (saved_.empty()) return;
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) ::setenv(it->name.c_str(), it->value->c_str(), 1);
    else ::unsetenv(it->name.c_str());
  }
  saved_.clear();
  tavro::reload_settings();
}
