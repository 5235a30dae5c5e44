// Status codes of the Store Process (facility 13) that every layer loads,
// and the two macros that turn a layer's code list into its named
// constants and its table of texts. Each layer keeps one list,
// LAYER_CODES(X) with a row X(name, code, text) per code, in its own
// *_codes.h: the name, the number and the text of a code stand together
// there and nowhere else (docs/status_codes.md).
#ifndef BASE_BASE_CODES_H
#define BASE_BASE_CODES_H

#include <cstdint>

#include "base/messaging.h"

// A row as an enumerator, and as an entry of a TavroCodeText table.
#define STATUS_CODE_ENUM(name, code, text) name = code,
#define STATUS_CODE_TEXT(name, code, text) {code, #name, text},

#define BASE_CODES(X) \
  X(kErrArgument, 13617, "argument missing or out of range")

enum : int32_t { BASE_CODES(STATUS_CODE_ENUM) };

// Gives the messaging library the texts of these codes; once is enough,
// again changes nothing.
void RegisterBaseCodeTexts();

#endif
