// Names of message types, transaction types and command types as the log
// texts print them. Each lookup covers the codes 1..last of its caller and
// gives `unknown` for any other code.
#ifndef BASE_VOCABULARY_H
#define BASE_VOCABULARY_H

#include <cstdint>

// The receive log names transaction types up to REJECT; the header dump
// names them all.
constexpr uint32_t kReceiveLogLastTransType = 31;
constexpr uint32_t kHeaderDumpLastTransType = 40;

const char *MessageTypeName(uint32_t code, const char *unknown);
const char *TransactionTypeName(uint32_t code, uint32_t last, const char *unknown);
const char *CommandTypeName(uint32_t code, const char *unknown);

#endif
