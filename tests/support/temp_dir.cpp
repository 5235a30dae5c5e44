/*
 * Makes the folder with mkdtemp and deletes it again, with path_ as the one record of ownership:
 * empty when creation failed and once Remove has run.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <vector>

TempDir::TempDir(const std::string &prefix, const std::string &parent) {
  const char *tmp = std::getenv("TMPDIR");
  std::string base = !parent.empty() ? parent : tmp && *tmp ? tmp : "/tmp";
  bool plain = !prefix.empty() && prefix.back() == '_';
  std::string pattern = base + "/" + prefix + (plain ? "XXXXXX" : ".XXXXXX");
  // mkdtemp writes the chosen letters over the six X in place, so it needs a writable,
  // NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

void TempDir::Remove() {
  if (path_.empty()) return;
  if (std::getenv("TAVRO_KEEP_TEST_DIR") != nullptr && ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
}
