// Notifications: SHUT, DISCONNECT, STOPGET (a header, perhaps a body) and
// MSG, whose body is a command type followed by the command's payload.
#include <cstring>

#include "platform/tavro/internal.h"
#include "platform/tavro/message_layout.h"
#include "platform/tavro/tavro_build.h"

namespace tavro {
namespace {

struct CommandView {
  char *body = nullptr;  // the command type word
  uint32_t length = 0;   // bytes from the command type to the end
  uint32_t command = 0;
};

// A MSG body holds at least its command type; a new store file's name must
// end inside the message, since readers print it as a string.
bool parse_command(char *msg, CommandView *v, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!msg) {
    fail(blk, TAVRO_E_ARG);
    return false;
  }
  BodyReader r;
  bool ok = open_body(msg, &r) && r.left() >= 4;
  if (ok) {
    v->length = r.left();
    v->body = r.take(v->length);
    v->command = rd32(v->body);
    if (v->command == TAVRO_CMD_NEW_STORE_FILE)
      ok = std::memchr(v->body + 4, '\0', v->length - 4) != nullptr;
  }
  if (!ok) fail(blk, TAVRO_E_MALFORMED);
  return ok;
}

bool is_notification(uint32_t trans_type) {
  return trans_type == TAVRO_TT_SHUT || trans_type == TAVRO_TT_DISCONNECT ||
         trans_type == TAVRO_TT_MSG || trans_type == TAVRO_TT_STOPGET;
}

}  // namespace
}  // namespace tavro

extern "C" void TAVRO_SERVER_PARSE_MSG(char *msg, uint32_t *w1, uint32_t *w2, uint32_t *w3,
                                       char **body, StatusBlock *blk) {
  tavro::CommandView v;
  bool ok = tavro::parse_command(msg, &v, blk);
  if (ok) {
    if (w1) *w1 = v.command;
    if (w2) *w2 = v.length;
    if (w3) *w3 = 0;
  }
  if (body) *body = ok ? v.body : nullptr;
}

extern "C" void TAVRO_SERVER_PARSE_TPL_MSG(char *msg, uint32_t *w1, ServiceAddress *src,
                                           uint32_t *w2, int32_t *length, char **body,
                                           StatusBlock *blk) {
  tavro::CommandView v;
  bool ok = tavro::parse_command(msg, &v, blk);
  if (ok) {
    if (w1) *w1 = v.command;
    if (src) std::memcpy(src, msg + TAVRO_OFF_MSGSRC, sizeof *src);
    if (w2) *w2 = 0;
    if (length) *length = static_cast<int32_t>(v.length);
  }
  if (body) *body = ok ? v.body : nullptr;
}

extern "C" void TAVRO_BLD_NOTIF(uint32_t trans_type, const TavroAddressing *a, const void *body,
                                uint32_t body_len, char **msg, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (msg) *msg = nullptr;
  if (!msg || !tavro::is_notification(trans_type) || (!body && body_len > 0)) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  uint32_t items = body_len ? 2 : 0;
  tavro::MessageWriter w;
  char *m = tavro::new_message(
      TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + body_len, TAVRO_MT_NOTIF,
      trans_type, a, items, blk, &w);
  if (!m) return;
  if (body_len) {
    w.item(TAVRO_DT_STRUCT, 1, 1);
    w.item(TAVRO_DT_STRING, body_len, 1);
    w.bytes(body, body_len);
  }
  *msg = m;
}

extern "C" void TAVRO_BLD_STORE_CMD(const TavroAddressing *a, uint32_t command,
                                    const void *payload, uint32_t payload_len, char **msg,
                                    StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (msg) *msg = nullptr;
  bool ok = msg && (payload || payload_len == 0);
  // A new store file's name travels with its terminator.
  if (ok && command == TAVRO_CMD_NEW_STORE_FILE)
    ok = payload_len > 0 && std::memchr(payload, '\0', payload_len) != nullptr;
  if (!ok) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  uint32_t items = payload_len ? 3 : 2;
  tavro::MessageWriter w;
  char *m = tavro::new_message(
      TAVRO_HDR_SIZE + uint64_t{items} * TAVRO_TPL_ITEM_SIZE + 4 + uint64_t{payload_len},
      TAVRO_MT_NOTIF, TAVRO_TT_MSG, a, items, blk, &w);
  if (!m) return;
  w.item(TAVRO_DT_STRUCT, payload_len ? 2 : 1, 1);
  w.item(TAVRO_DT_INT32, 4, 1);
  if (payload_len) w.item(TAVRO_DT_STRING, payload_len, 1);
  w.word(command);
  w.bytes(payload, payload_len);
  *msg = m;
}
