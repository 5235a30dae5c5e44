// How sfctl writes what it reads: one line per item of name=value words,
// so every line splits at blanks, or with --json one JSON document. An item
// is built once, as an ordered JSON object, and written either way.
#ifndef TOOLS_SFCTL_OUTPUT_H
#define TOOLS_SFCTL_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/tavro/tavro.h"

using Item = nlohmann::ordered_json;

// Up to the first NUL or max bytes; every byte outside printable ASCII and
// every blank, "%" and "=" written as %XX.
std::string escaped(const char *text, size_t max);
// Up to the first NUL or max bytes, as they are.
std::string rawText(const char *text, size_t max);
// An address as node/service.
std::string addressText(const ServiceAddress &address);
// An address as {"node", "service"}.
Item addressItem(const ServiceAddress &address);
// Seconds since 1970 as 2024-05-01T10:00:00Z.
std::string utcTime(uint32_t seconds);
// "sfctl: <text>" on standard error.
void complain(const std::string &text);

// An item's values as name=value words: texts escaped, an address as
// node/service, an array joined by ",", null as "-", true/false as yes/no.
std::string itemWords(const Item &item);
// The document, indented; bytes that are not UTF-8 (names off a damaged
// file) become U+FFFD instead of ending the program.
void printJson(const Item &document);

#endif
