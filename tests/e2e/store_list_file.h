// A store list file made by hand, as a save writes it: the header, then a
// record of 1152 bytes per destination with its node and service, the
// other fields zero (a load rebuilds or resets all but a few of them).
// For tests that lay out a data directory before the store starts.
#ifndef TESTS_E2E_STORE_LIST_FILE_H
#define TESTS_E2E_STORE_LIST_FILE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline std::string StoreListFile(
    const std::vector<std::pair<std::string, std::string>> &destinations) {
  auto u32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  std::string file = u32(0x5A5AA5A8u) + u32(1) + u32(static_cast<uint32_t>(destinations.size()));
  for (const auto &d : destinations) {
    std::string record(1152, '\0');
    d.first.copy(&record[1040], 32);
    d.second.copy(&record[1072], 32);
    file += record;
  }
  return file;
}

#endif
