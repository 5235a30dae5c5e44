/*
 * Joins the version line by copying program, which must not be null.
 */
#include "platform/tavro/build_info.h"

std::string TavroVersionLine(const char *program) {
  return std::string(program) + " " + TavroVersion() + " (commit " + TavroCommit() + ")";
}
