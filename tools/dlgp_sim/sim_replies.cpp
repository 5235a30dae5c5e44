// One reply of a poll: the tag values of this moment, in the layout the
// messaging library builds.
#include "tools/dlgp_sim/sim_replies.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/tavro_build.h"

namespace {

// Samples a poll's tags and packs them into one reply message. BuildPollReply collects the pieces
// in parallel vectors, where a tag has the same position in each, with the template one entry
// ahead for its leading struct. The names block is built last from the tags that were kept, and
// the library call then assembles the message from pointers to these locals.
struct Parts {
  std::vector<TavroTplItem> tpl;
  std::vector<char> data;
  std::vector<uint32_t> statuses;
  std::vector<const SimTag *> tags;
};

// Pads the names to the longest and ends each with a NUL, so they sit at a fixed stride. "A" and
// "LONG" give width 5, with "LONG" starting at byte 5.
std::string names(const std::vector<const SimTag *> &tags, uint32_t *width) {
  size_t w = 0;
  for (const SimTag *t : tags) w = t->name.size() > w ? t->name.size() : w;
  std::string block;
  for (const SimTag *t : tags) {
    std::string n = t->name;
    n.resize(w, ' ');
    block += n;
    block.push_back('\0');
  }
  *width = static_cast<uint32_t>(w + 1);
  return block;
}

}  // namespace

char *BuildPollReply(Poll *p, const ServiceAddress &self, double seconds, uint32_t stringSize,
                     StatusBlock *blk) {
  // Cleared first, so a null result for lack of news does not look like a failed build.
  TAVRO_SERVER_INITBLK(blk);
  // Counted before sampling and even when nothing is sent, so the first sample has number 1 and an
  // unchanged subscription still moves on.
  p->seq++;
  Parts parts;
  parts.tpl.push_back({TAVRO_DT_STRUCT, 0, 0, 1});
  for (SimTag &t : p->tags) {
    uint32_t size = SizeOfKind(t.kind, stringSize);
    std::vector<char> value(size);
    WriteTagValue(t.kind, p->seq, seconds, value.data(), size);
    if (p->declared) {
      // Values are compared byte by byte; an unchanged one is left out of every vector, which
      // keeps them aligned.
      if (value == t.lastSent) continue;
      t.lastSent = value;
    }
    parts.tpl.push_back({TypeOfKind(t.kind), 0, size, 1});
    parts.data.insert(parts.data.end(), value.begin(), value.end());
    parts.statuses.insert(parts.statuses.end(), {1u, 0u, 0u});
    parts.tags.push_back(&t);
  }
  if (parts.tags.empty()) return nullptr;
  // The struct entry was pushed with size 0, as the number of members is known only after the
  // loop.
  parts.tpl[0].size = static_cast<uint32_t>(parts.tags.size());

  uint32_t width = 0;
  std::string block = names(parts.tags, &width);
  std::vector<uint32_t> pairs(parts.tags.size() * 2, 0);
  TavroReply r;
  // Fields not set below stay zero.
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = self;
  r.addr.msg_dest = p->dest;
  r.addr.req_src = p->reqSrc;
  r.addr.rep_dest = p->repDest;
  r.list_id = p->listId;
  r.tags.count = static_cast<int32_t>(parts.tags.size());
  r.tags.names = block.data();
  r.tags.name_width = width;
  r.tags.data_tpl = parts.tpl.data();
  r.tags.pairs = pairs.data();
  r.data = parts.data.data();
  r.statuses = parts.statuses.data();
  r.pairs2 = pairs.data();
  char *msg = nullptr;
  TAVRO_BLD_REPLY(p->declared ? TAVRO_TT_UNS : TAVRO_TT_GET, &r, &msg, blk);
  return msg;
}
