/*
 * Turns library status blocks into one-line reasons, prints them for the subcommands, and reads or
 * fills name fields of fixed size.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/tavro_client/commands.h"

std::string block_reason(const StatusBlock &blk) {
  char *text = nullptr;
  StatusBlock spare;
  if (!TAVRO_ERR_FMTBLK("tavro_client", &blk, &text, &spare) || !text) return "unknown failure";
  std::string line = text;
  size_t nl = line.find('\n');
  return nl == std::string::npos ? line : line.substr(0, nl);
}

bool set_name(char *field, const std::string &name) {
  // The field is cleared before the check, so a refused name leaves it empty; a 31-character name
  // still keeps its final zero.
  std::memset(field, 0, TAVRO_NAME_LEN);
  if (name.empty() || name.size() >= TAVRO_NAME_LEN) return false;
  std::memcpy(field, name.data(), name.size());
  return true;
}

int complain(const std::string &text) {
  std::fprintf(stderr, "tavro_client: %s\n", text.c_str());
  return 1;
}

std::string this_node() {
  const char *id = TAVRO_USR_GetApplicationID();
  return std::string(id, strnlen(id, TAVRO_NAME_LEN));
}

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
