// How sfctl writes what it reads: one line per item, name=value words, so
// every line splits at blanks.
#ifndef TOOLS_SFCTL_OUTPUT_H
#define TOOLS_SFCTL_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tavro/tavro.h"

// Up to the first NUL or max bytes; every byte outside printable ASCII and
// every blank, "%" and "=" written as %XX.
std::string escaped(const char *text, size_t max);
// An address as node/service.
std::string addressText(const ServiceAddress &address);
// Seconds since 1970 as 2024-05-01T10:00:00Z.
std::string utcTime(uint32_t seconds);
// "sfctl: <text>" on standard error.
void complain(const std::string &text);

#endif
