// Which build a program is: the release version and the commit its source
// was built from, stamped by the build (cmake/build_info.cmake). A tree
// built without git metadata has the commit "unknown"; one built from a
// tree with uncommitted changes has "-dirty" after the hash.
#ifndef TAVRO_BUILD_INFO_H
#define TAVRO_BUILD_INFO_H

#include <string>

const char *TavroVersion();  // "16.1.0"
const char *TavroCommit();   // "3f2a9c01b7de", "3f2a9c01b7de-dirty" or "unknown"

// The line every program prints for --version: "sfctl 16.1.0 (commit 3f2a9c01b7de)".
std::string TavroVersionLine(const char *program);

#endif
