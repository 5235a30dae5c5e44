// Environment variables a test sets for its own time. Each Set or Unset
// notes the value it replaces; the destructor puts every one back, the
// last change first, so the next test of the same process starts from the
// environment the process had. setenv is not thread-safe: change the
// environment before the test starts threads that read it.
#ifndef TESTS_SUPPORT_SCOPED_ENV_H
#define TESTS_SUPPORT_SCOPED_ENV_H

#include <map>
#include <optional>
#include <string>
#include <vector>

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets name, or each of vars, as Set does.
  ScopedEnv(const std::string &name, const std::string &value) { Set(name, value); }
  explicit ScopedEnv(const std::map<std::string, std::string> &vars);
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

  void Set(const std::string &name, const std::string &value);
  void Unset(const std::string &name);
  // Puts back every variable changed so far (set again or unset as it
  // was); later changes are noted anew.
  void Restore();

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;  // none: it was not set
  };
  void note(const std::string &name);
  std::vector<Saved> saved_;
};

#endif
