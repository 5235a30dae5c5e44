// The message header: accessors, and the framing that every builder and
// parser shares (header writing, bounds-checked body reading).
#include <cstdlib>
#include <cstring>

#include "platform/tavro/internal.h"
#include "platform/tavro/message_layout.h"

extern "C" uint32_t TAVRO_SERVER_MSGTYPE(const char *msg) {
  return msg ? tavro::rd32(msg + TAVRO_OFF_MSGTYPE) : 0;
}
extern "C" uint32_t TAVRO_SERVER_TRANSTYPE(const char *msg) {
  return msg ? tavro::rd32(msg + TAVRO_OFF_TRANSTYPE) : 0;
}
extern "C" uint32_t TAVRO_SERVER_TRANSNUM(const char *msg) {
  return msg ? tavro::rd32(msg + TAVRO_OFF_TRANSNUM) : 0;
}
extern "C" uint32_t TAVRO_SERVER_MSGSIZE(const char *msg) {
  return msg ? tavro::rd32(msg + TAVRO_OFF_SIZE) : 0;
}

namespace {
ServiceAddress *address_at(char *msg, uint32_t off) {
  return msg ? reinterpret_cast<ServiceAddress *>(msg + off) : nullptr;
}
void set_address(char *msg, uint32_t off, const ServiceAddress *a) {
  // memmove rather than memcpy, because a may point into msg itself, for instance at an address
  // one of the accessors returned.
  if (msg && a) std::memmove(msg + off, a, sizeof(ServiceAddress));
}
}  // namespace

extern "C" ServiceAddress *TAVRO_SERVER_MSGSRC(char *msg) {
  return address_at(msg, TAVRO_OFF_MSGSRC);
}
extern "C" ServiceAddress *TAVRO_SERVER_MSGDEST(char *msg) {
  return address_at(msg, TAVRO_OFF_MSGDEST);
}
extern "C" ServiceAddress *TAVRO_SERVER_REQSRC(char *msg) {
  return address_at(msg, TAVRO_OFF_REQSRC);
}
extern "C" ServiceAddress *TAVRO_SERVER_REPDEST(char *msg) {
  return address_at(msg, TAVRO_OFF_REPDEST);
}
extern "C" void TAVRO_SERVER_SET_MSGSRC(char *msg, const ServiceAddress *a) {
  set_address(msg, TAVRO_OFF_MSGSRC, a);
}
extern "C" void TAVRO_SERVER_SET_MSGDEST(char *msg, const ServiceAddress *a) {
  set_address(msg, TAVRO_OFF_MSGDEST, a);
}
extern "C" void TAVRO_SERVER_SET_REPDEST(char *msg, const ServiceAddress *a) {
  set_address(msg, TAVRO_OFF_REPDEST, a);
}

// Pairs with the calloc in new_message. A null msg is harmless, since free ignores it.
extern "C" void TAVRO_SERVER_FREEMSG(char *msg) { std::free(msg); }

namespace tavro {

uint32_t framed_size(const char *msg) {
  uint32_t size = rd32(msg + TAVRO_OFF_SIZE);
  return (size >= TAVRO_HDR_SIZE && size <= kMaxMessageSize) ? size : 0;
}

bool open_body(char *msg, BodyReader *r) {
  uint32_t size = framed_size(msg);
  if (!size) return false;
  // The item count comes from the message, so the product is taken in 64 bits: in 32 bits a huge
  // count could wrap to a small offset and pass the check below.
  uint64_t body = TAVRO_HDR_SIZE +
                  static_cast<uint64_t>(rd32(msg + TAVRO_OFF_TPLSIZE)) * TAVRO_TPL_ITEM_SIZE;
  if (body > size) return false;
  r->msg = msg;
  r->pos = static_cast<uint32_t>(body);
  r->end = size;
  r->ok = true;
  return true;
}

char *BodyReader::take(uint64_t n) {
  // open_body starts pos at or before end and take keeps it there, so the subtraction cannot wrap.
  // A failure sticks: later takes return null too, so a parser may take everything first and test
  // ok once.
  if (!ok || n > end - pos) {
    ok = false;
    return nullptr;
  }
  char *p = msg + pos;
  pos += static_cast<uint32_t>(n);
  return p;
}

// The 0 returned past the end looks like a stored 0; only ok tells them apart.
uint32_t BodyReader::word() {
  char *p = take(4);
  return p ? rd32(p) : 0;
}

char *BodyReader::tag_names(int32_t count) {
  if (!ok || count < 0) {
    ok = false;
    return nullptr;
  }
  uint32_t region = left();
  char *p = msg + pos;
  if (count == 0) {
    // Without names no bytes may remain, or the message is malformed.
    if (region != 0) ok = false;
    return ok ? p : nullptr;
  }
  // If the region holds no terminator, strnlen returns region, so width becomes region + 1 and the
  // next test refuses it. Two names in 10 bytes, the first "TAG1", give a width of 5, and 5 * 2
  // fills the region; 11 bytes would be refused.
  uint64_t width = strnlen(p, region) + 1;
  if (width > region || width * static_cast<uint32_t>(count) != region) {
    ok = false;
    return nullptr;
  }
  // Every slot must end in its terminator, so each name is a string that
  // stays inside its slot.
  for (uint64_t end_of_slot = width - 1; end_of_slot < region; end_of_slot += width) {
    if (p[end_of_slot] != '\0') {
      ok = false;
      return nullptr;
    }
  }
  pos = end;
  return p;
}

// Neither this nor the methods below check bounds: the size given to new_message must cover every
// write that follows.
void MessageWriter::word(uint32_t v) {
  wr32(p + pos, v);
  pos += 4;
}

void MessageWriter::bytes(const void *src, uint32_t n) {
  if (src)
    std::memcpy(p + pos, src, n);
  else
    std::memset(p + pos, 0, n);
  pos += n;
}

void MessageWriter::item(uint16_t type, uint32_t size, uint32_t count) {
  wr16(p + pos, type);
  wr16(p + pos + 2, 0);
  wr32(p + pos + 4, size);
  wr32(p + pos + 8, count);
  pos += TAVRO_TPL_ITEM_SIZE;
}

void MessageWriter::data_template_items(uint32_t n) {
  // The struct announces the 4 members after it, which makes the 5 items of kDataTemplateItems.
  item(TAVRO_DT_STRUCT, 4, n);
  item(TAVRO_DT_INT16, 2, 1);  // item type
  item(TAVRO_DT_INT16, 2, 1);  // unused half
  item(TAVRO_DT_INT32, 4, 1);  // item size
  item(TAVRO_DT_INT32, 4, 1);  // item count
}

void MessageWriter::word_array_items(uint32_t tags, uint32_t words) {
  item(TAVRO_DT_STRUCT, words, tags);
  for (uint32_t i = 0; i < words; ++i) item(TAVRO_DT_INT32, 4, 1);
}

char *new_message(uint64_t size, uint32_t msg_type, uint32_t trans_type,
                  const TavroAddressing *a, uint32_t tpl_items, StatusBlock *blk,
                  MessageWriter *w) {
  if (size > kMaxMessageSize) {
    fail(blk, TAVRO_E_TOO_LARGE);
    return nullptr;
  }
  // calloc zeroes the message, so header fields not set below read as zero. size must be at least
  // TAVRO_HDR_SIZE, since the header writes are unchecked. The caller owns the result.
  char *msg = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
  if (!msg) {
    fail(blk, TAVRO_E_NOMEM);
    return nullptr;
  }
  wr16(msg + TAVRO_OFF_SIG, TAVRO_MSG_SIG);
  wr32(msg + TAVRO_OFF_SIZE, static_cast<uint32_t>(size));
  wr32(msg + TAVRO_OFF_TRANSNUM, TAVRO_SERVER_GENERATE_TRANSNUM());
  wr32(msg + TAVRO_OFF_PRIORITY, 5);
  if (a) {
    std::memcpy(msg + TAVRO_OFF_REQSRC, &a->req_src, sizeof(ServiceAddress));
    std::memcpy(msg + TAVRO_OFF_REPDEST, &a->rep_dest, sizeof(ServiceAddress));
    std::memcpy(msg + TAVRO_OFF_MSGSRC, &a->msg_src, sizeof(ServiceAddress));
    std::memcpy(msg + TAVRO_OFF_MSGDEST, &a->msg_dest, sizeof(ServiceAddress));
  }
  wr32(msg + TAVRO_OFF_TRANSTYPE, trans_type);
  wr32(msg + TAVRO_OFF_MSGTYPE, msg_type);
  wr32(msg + TAVRO_OFF_TPLSIZE, tpl_items);
  w->p = msg;
  // The caller writes exactly tpl_items template items first and the body after them, because
  // open_body skips that many items to find the body.
  w->pos = TAVRO_HDR_SIZE;
  return msg;
}

bool check_tag_names(const char *names, int32_t count, uint32_t *width) {
  if (count < 0) return false;
  if (count == 0) {
    *width = 0;
    return true;
  }
  if (!names) return false;
  uint32_t w = *width ? *width : static_cast<uint32_t>(std::strlen(names)) + 1;
  // strnlen stops at w, so a first name longer than the given width fails here just as a shorter
  // one does.
  if (strnlen(names, w) + 1 != w) return false;
  // The list must have count * w readable bytes. For "AB" and "CD" with w 3, the bytes tested are
  // 2 and 5. The 64-bit index keeps i * w from wrapping.
  for (uint64_t i = 1; i <= static_cast<uint64_t>(count); ++i)
    if (names[i * w - 1] != '\0') return false;
  *width = w;
  return true;
}

}  // namespace tavro
