// The tags of a GET or UNS reply and their values, decoded for a reader
// outside the store process: tavro_client listen prints them as a reply
// arrives, sfctl export as a queue holds it. One top-level member of the
// data record per tag, in order; a scalar is given as its value, a
// structure or an array as its bytes.
#ifndef TAVRO_REPLY_TAGS_H
#define TAVRO_REPLY_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"

struct ReplyTagValue {
  enum class Form { kInteger, kReal, kText, kBytes, kMissing };
  std::string name;    // blanks around it dropped; bytes as sent
  uint32_t type = 0;   // TAVRO_DT_* of its member
  uint32_t count = 0;  // elements of the member (repetitions of a structure)
  Form form = Form::kMissing;  // kMissing: the data record ends before it
  int64_t integer = 0;         // kInteger (int16, int32)
  double real = 0;             // kReal (float, double)
  std::string bytes;  // kText: the text up to its first NUL; kBytes: the member's bytes
};

struct ReplyTags {
  uint32_t transType = 0;  // TAVRO_TT_GET or TAVRO_TT_UNS
  uint32_t trans = 0;
  int32_t listId = 0;
  ServiceAddress src{};
  std::vector<ReplyTagValue> tags;
};

// Decodes the reply msg of size bytes; false when it is not a GET or UNS
// reply, its header's size is not size, or it does not parse. Reads
// nothing outside the size bytes.
bool DecodeReplyTags(const char *msg, uint32_t size, ReplyTags *out);

// "int32", "int16", "float", "double", "string", "bytes8", "struct", or
// "type<N>" for a number the library does not know.
std::string DataTypeName(uint32_t type);

#endif
