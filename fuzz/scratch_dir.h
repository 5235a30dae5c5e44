// A fuzz target's scratch folder in the temporary directory ($TMPDIR, else
// /tmp): made on first use, removed with all it holds when the process
// exits (libFuzzer ends a timed run with exit). A crash leaves it behind,
// with the input that made it; ./run fuzz gives each target a temporary
// directory of its own and removes that whatever the outcome.
#ifndef FUZZ_SCRATCH_DIR_H
#define FUZZ_SCRATCH_DIR_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The folder <temporary directory>/<prefix>.XXXXXX, without a trailing
// "/"; one per process (the prefix of the first call names it). Aborts
// when it cannot be made: the target cannot run without it.
inline const std::string &ScratchDir(const char *prefix) {
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder = [prefix] {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return Folder{name.data()};
  }();
  return folder.path;
}

#endif
