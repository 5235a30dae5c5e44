// One stored record as sfctl export writes it: a JSON object of one line
// with the store time and, for a GET or UNS reply, its list id,
// transaction number, source and every tag's name, type and value,
// decoded as tavro_client listen decodes them. What cannot be decoded is
// given as hex, so that nothing of the record is lost:
//   {"n", "store_time", "stored", "size", "msg_type" ("REPLY", ...), "kind"
//    (the transaction type: "GET", "UNS", ...), "trans", "list_id",
//    "src": {"node", "service"},
//    "tags": [{"name", "type", "count", "value"}]}
// A tag's value is a number (int16, int32, float, double; a float that is
// not finite as the text "nan", "inf" or "-inf"), a text (string), or
// "hex" in its place (a structure, an array, bytes8, a text that is not
// UTF-8); a name that is not UTF-8 is "name_hex". A record that is not a
// reply that parses has "undecoded" (why) and "hex" (the message).
#ifndef TOOLS_SFCTL_RECORD_EXPORT_H
#define TOOLS_SFCTL_RECORD_EXPORT_H

#include <cstdint>
#include <string>

#include "tools/sfctl/output.h"

// The item of record n (1: the oldest of the queue), a stored record's
// bytes (store time, then the message).
Item exportRecordItem(int64_t n, const std::string &record);

// The item as one line of JSON, without the line feed; bytes that are not
// UTF-8 cannot occur in it (they went to hex).
std::string exportLine(const Item &item);

#endif
