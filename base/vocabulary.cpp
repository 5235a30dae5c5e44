// The shared name tables of the message vocabulary.
#include "base/vocabulary.h"

#include <iterator>

namespace {

const char *const kMessageTypes[] = {"REQ", "REPLY", "NOTIF"};

// A name's position is its code minus 1, so the order is fixed. The empty strings hold the places
// of codes 6 and 23; removing one would shift every later name. Those two codes yield an empty
// text, not the caller's unknown.
const char *const kTransactionTypes[] = {
    "GET", "GETHIST", "PUT", "DECL", "CANC", "", "SHUT", "LOGBLK", "FMTBLK", "LOGMSG",
    "UNS", "CONNECT", "DISCONNECT", "FMTSTS", "MSG", "STOPGET", "ACK", "STOPPUT", "PING",
    "START_SERVER", "STOP_SERVER", "GET_SERVER_STATUS", "", "GET_SERVER_CONFIGURATION",
    "ADD_SERVER", "MODIFY_SERVER_CONFIGURATION", "REMOVE_SERVER", "SET_LOGICAL_DEVICE",
    "GET_MGMT_PARAMS", "SET_MGMT_PARAMS", "REJECT", "DEL_LOGICAL_DEVICE",
    "REMOVE_SF_SERVICES", "REMOVE_TCPIP_SERVICE", "NOTIFY_SERVER_STATUS",
    "GET_SERVER_STATUS_V1", "REFRESH_COLLABORATIVE", "COLLABORATIVE_STATUS",
    "RESUME_COLLABORATIVE", "COLLAB_SOURCE_FWD_STATUS"};

const char *const kCommandTypes[] = {"STORE CONFIGURATION", "NEW STORE FILE",
                                     "REMOVE STORE FILE", "STARTUP INFO"};

const char *lookup(const char *const *table, uint32_t size, uint32_t code, uint32_t last,
                   const char *unknown) {
  // Keeps a caller's limit larger than the table from reading past its end.
  if (last > size) last = size;
  // Code 0 must be refused before the subtraction, which would wrap to a huge unsigned index.
  return code >= 1 && code <= last ? table[code - 1] : unknown;
}

}  // namespace

const char *MessageTypeName(uint32_t code, const char *unknown) {
  return lookup(kMessageTypes, std::size(kMessageTypes), code, 3, unknown);
}

// The limit decides what the caller sees: code 32 gives unknown with a last of 31, but
// DEL_LOGICAL_DEVICE with 40.
const char *TransactionTypeName(uint32_t code, uint32_t last, const char *unknown) {
  return lookup(kTransactionTypes, std::size(kTransactionTypes), code, last, unknown);
}

const char *CommandTypeName(uint32_t code, const char *unknown) {
  return lookup(kCommandTypes, std::size(kCommandTypes), code, 4, unknown);
}
