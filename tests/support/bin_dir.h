// Where the tests find the programs they run.
#ifndef TESTS_SUPPORT_BIN_DIR_H
#define TESTS_SUPPORT_BIN_DIR_H

#include <cstdlib>
#include <string>

// The program `name` of TAVRO_TEST_BIN_DIR when it is set (./run test names
// the sanitizer build whose tests run), else of this build (TAVRO_BIN_DIR).
inline std::string ProgramPath(const std::string &name) {
  const char *dir = std::getenv("TAVRO_TEST_BIN_DIR");
  return std::string(dir && *dir ? dir : TAVRO_BIN_DIR) + "/" + name;
}

#endif
