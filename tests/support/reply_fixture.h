// GET and UNS replies built from a short list of tags, and read back with
// the library's parser.
#ifndef TESTS_SUPPORT_REPLY_FIXTURE_H
#define TESTS_SUPPORT_REPLY_FIXTURE_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "tests/support/addresses.h"

namespace storetest {

// One tag of a reply to build. buildReply takes type and size for the template and appends value
// to the data as it stands, so value must hold exactly size bytes; the helpers below see to that.
struct Tag {
  std::string name;
  uint16_t type;
  uint32_t size;             // element size; string: its bytes
  std::vector<char> value;   // size bytes
  // Three words for each tag; parseReply reads them back with the same stride.
  std::array<uint32_t, 3> status{1, 0, 0};
};

inline std::vector<char> bytesOf(const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  return std::vector<char>(c, c + n);
}
inline Tag f32(const std::string &name, float v) { return {name, TAVRO_DT_FLOAT, 4, bytesOf(&v, 4)}; }
inline Tag i16(const std::string &name, int16_t v) { return {name, TAVRO_DT_INT16, 2, bytesOf(&v, 2)}; }
inline Tag i32(const std::string &name, int32_t v) { return {name, TAVRO_DT_INT32, 4, bytesOf(&v, 4)}; }
inline Tag f64(const std::string &name, double v) { return {name, TAVRO_DT_DOUBLE, 8, bytesOf(&v, 8)}; }
// A fixed-width string: a short text is filled up with zeros, a long one is cut at size and then
// has no terminator. "AB" in size 4 gives 'A', 'B', 0, 0.
inline Tag str(const std::string &name, const std::string &v, uint32_t size) {
  std::vector<char> b(size, 0);
  std::memcpy(b.data(), v.data(), v.size() < size ? v.size() : size);
  return {name, TAVRO_DT_STRING, size, b};
}

// Names blank-padded to one width, each NUL-terminated.
inline std::string nameBlock(const std::vector<Tag> &tags, uint32_t *width) {
  // The longest name sets the width, and the terminator counts in *width: "A" and "CNT" give "A
  // \0CNT\0" and a width of 4.
  size_t w = 0;
  for (const Tag &t : tags) w = t.name.size() > w ? t.name.size() : w;
  std::string block;
  for (const Tag &t : tags) {
    std::string n = t.name;
    n.resize(w, ' ');
    block += n;
    block.push_back('\0');
  }
  *width = static_cast<uint32_t>(w + 1);
  return block;
}

// A reply from `from` (the gateway) to `to`, answering reqSrc's list listId.
inline char *buildReply(uint32_t transType, int32_t listId, const std::vector<Tag> &tags,
                        const ServiceAddress &reqSrc, const ServiceAddress &to,
                        const ServiceAddress &from = MakeAddress("NODE1", "MYSVC")) {
  std::vector<TavroTplItem> tpl;
  // The first item describes the record as a struct with one member for each tag; the members
  // follow in the order of the tags, as do data, statuses and names.
  tpl.push_back({TAVRO_DT_STRUCT, 0, static_cast<uint32_t>(tags.size()), 1});
  std::vector<char> data;
  std::vector<uint32_t> statuses, pairs;
  for (size_t i = 0; i < tags.size(); i++) {
    const Tag &t = tags[i];
    tpl.push_back({t.type, 0, t.size, 1});
    data.insert(data.end(), t.value.begin(), t.value.end());
    statuses.insert(statuses.end(), t.status.begin(), t.status.end());
    // Each tag gets a pair of its own, 100 and 200 for the first, 101 and 201 for the second. Both
    // pair fields of the reply point to this one array.
    pairs.push_back(static_cast<uint32_t>(100 + i));
    pairs.push_back(static_cast<uint32_t>(200 + i));
  }
  uint32_t width = 0;
  std::string names = nameBlock(tags, &width);
  TavroReply r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = from;
  r.addr.msg_dest = to;
  r.addr.req_src = reqSrc;
  r.addr.rep_dest = to;
  r.list_id = listId;
  r.w5 = 5;
  r.w6 = 6;
  r.w8 = 8;
  r.tags.count = static_cast<int32_t>(tags.size());
  r.tags.names = names.data();
  r.tags.name_width = width;
  r.tags.data_tpl = tpl.data();
  r.tags.pairs = pairs.data();
  r.data = data.data();
  r.statuses = statuses.data();
  r.pairs2 = pairs.data();
  // msg stays null unless the builder sets it, and the status block is not passed on, so a caller
  // sees a failure as null.
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_REPLY(transType, &r, &msg, &blk);
  return msg;
}

// The parts of a reply, read back with the library's parser.
struct ParsedReply {
  bool ok = false;
  int32_t listId = 0, tagCount = 0;
  std::vector<std::string> names;
  std::vector<TavroTplItem> members;
  std::vector<char> data;
  std::vector<uint32_t> statuses;
};

// Copies the parts out of msg into vectors and strings, so that the result does not depend on msg
// afterwards. When the parser fails, ok stays false.
inline ParsedReply parseReply(char *msg) {
  ParsedReply p;
  TavroTplItem *tpl = nullptr;
  uint32_t *pairs1 = nullptr, *statuses = nullptr, *pairs2 = nullptr;
  char *names = nullptr, *data = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_PARSE_UNSREP(msg, nullptr, nullptr, nullptr, &p.listId, nullptr, nullptr,
                            &p.tagCount, nullptr, &tpl, &pairs1, &names, &data, &statuses,
                            &pairs2, &blk);
  if (tavro_failed(&blk)) return p;
  uint32_t items = 0, record = 0;
  TAVRO_DCONV_SIZE(tpl, 1u << 20, &items, &record, &blk);
  // Starts at 1 because item 0 is the struct around the members.
  for (uint32_t i = 1; i < items; i++) p.members.push_back(tpl[i]);
  p.data.assign(data, data + record);
  p.statuses.assign(statuses, statuses + 3 * p.tagCount);
  // The step from name to name comes from the length of the first one. This holds because
  // nameBlock pads them all to one width: "A  " has length 3, so the next name starts at 4.
  size_t w = std::strlen(names) + 1;
  for (int32_t i = 0; i < p.tagCount; i++) p.names.emplace_back(names + i * w);
  p.ok = true;
  return p;
}

}  // namespace storetest

#endif
