// Collaborative management: the requests (refresh, resume, forward status),
// their replies, the pause record, and the header update of a stored copy.
#include <cstring>

#include "platform/tavro/internal.h"
#include "platform/tavro/message_layout.h"
#include "platform/tavro/tavro_build.h"

namespace tavro {
namespace {

// Builds and parses collaborative management messages, all of them created through new_message.
// Requests and the pause record are a header alone; a reply adds a three-item template and two
// 32-bit words, the result code and then the paused status. The three reply builders share
// build_mgmt_reply, and TAVRO_MGMT_PARSE_REPLY reads the words back in the same order, so both
// sides must change together. The builders clear their output pointer before checking the other
// arguments, so an argument error leaves null there.
bool is_set(const ServiceAddress *a) {
  static const ServiceAddress kZero = {};
  return std::memcmp(a, &kZero, sizeof kZero) != 0;
}

// The reply goes where the request asked for replies, else back to its
// sender; it comes from the service the request was addressed to.
void build_mgmt_reply(char *request, const StatusBlock *result, int32_t paused, char **reply,
                      StatusBlock *blk) {
  // blk is initialised before result is read, so the two must be separate blocks.
  TAVRO_SERVER_INITBLK(blk);
  if (reply) *reply = nullptr;
  if (!request || !reply) {
    fail(blk, TAVRO_E_ARG);
    return;
  }
  // The frame is checked before the accessors below read addresses out of the request.
  if (!framed_size(request)) {
    fail(blk, TAVRO_E_MALFORMED);
    return;
  }
  TavroAddressing a;
  std::memset(&a, 0, sizeof a);
  const ServiceAddress *rep_dest = TAVRO_SERVER_REPDEST(request);
  std::memcpy(&a.msg_dest, is_set(rep_dest) ? rep_dest : TAVRO_SERVER_MSGSRC(request),
              sizeof a.msg_dest);
  std::memcpy(&a.msg_src, TAVRO_SERVER_MSGDEST(request), sizeof a.msg_src);
  std::memcpy(&a.req_src, TAVRO_SERVER_REQSRC(request), sizeof a.req_src);
  // Only the first code of a failed result travels; success is sent as 0.
  int32_t code = tavro_failed(result) ? result->code[0] : 0;
  MessageWriter w;
  char *m = new_message(TAVRO_HDR_SIZE + 3 * TAVRO_TPL_ITEM_SIZE + 8, TAVRO_MT_REPLY,
                        TAVRO_SERVER_TRANSTYPE(request), &a, 3, blk, &w);
  if (!m) return;
  // One structure of two INT32 members spans 3 items and describes 4 + 4 = 8 bytes, matching the
  // item count and body size given to new_message; a new field must change all of these.
  w.item(TAVRO_DT_STRUCT, 2, 1);
  w.item(TAVRO_DT_INT32, 4, 1);  // result code
  w.item(TAVRO_DT_INT32, 4, 1);  // paused status
  w.word(static_cast<uint32_t>(code));
  w.word(static_cast<uint32_t>(paused));
  *reply = m;
}

}  // namespace
}  // namespace tavro

extern "C" void TAVRO_MGMT_BLD_REFRESH_COLLABREPLY(char *request, StatusBlock *result,
                                                   char **reply, StatusBlock *blk) {
  tavro::build_mgmt_reply(request, result, 0, reply, blk);
}

extern "C" void TAVRO_MGMT_BLD_RESUME_COLLABREPLY(char *request, StatusBlock *result,
                                                  char **reply, StatusBlock *blk) {
  tavro::build_mgmt_reply(request, result, 0, reply, blk);
}

extern "C" void TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(char *request, StatusBlock *result,
                                                        int32_t paused, char **reply,
                                                        StatusBlock *blk) {
  tavro::build_mgmt_reply(request, result, paused, reply, blk);
}

extern "C" void TAVRO_MGMT_PARSE_REPLY(char *msg, int32_t *result_code, int32_t *paused,
                                       StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!msg) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  tavro::BodyReader r;
  // 8 bytes cover both words, so a shorter body fails before either output is written.
  if (!tavro::open_body(msg, &r) || r.left() < 8) {
    tavro::fail(blk, TAVRO_E_MALFORMED);
    return;
  }
  int32_t code = static_cast<int32_t>(r.word());
  int32_t status = static_cast<int32_t>(r.word());
  if (result_code) *result_code = code;
  if (paused) *paused = status;
}

extern "C" void TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(const ServiceAddress *src,
                                                  const ServiceAddress *dest, char **msg,
                                                  StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (msg) *msg = nullptr;
  if (!src || !dest || !msg) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  TavroAddressing a;
  // Addresses not filled in below stay all zero, the form is_set treats as absent.
  std::memset(&a, 0, sizeof a);
  a.msg_src = *src;
  a.msg_dest = *dest;
  a.req_src = *src;
  tavro::MessageWriter w;
  *msg = tavro::new_message(TAVRO_HDR_SIZE, TAVRO_MT_NOTIF, TAVRO_TT_COLLAB_PAUSE_SOURCE, &a, 0,
                            blk, &w);
}

extern "C" void TAVRO_BLD_MGMT_REQ(uint32_t trans_type, const TavroAddressing *a, char **msg,
                                   StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (msg) *msg = nullptr;
  if (!msg || (trans_type != TAVRO_TT_REFRESH_COLLABORATIVE &&
               trans_type != TAVRO_TT_RESUME_COLLABORATIVE &&
               trans_type != TAVRO_TT_COLLAB_SOURCE_FWD_STATUS)) {
    tavro::fail(blk, TAVRO_E_ARG);
    return;
  }
  tavro::MessageWriter w;
  *msg = tavro::new_message(TAVRO_HDR_SIZE, TAVRO_MT_REQ, trans_type, a, 0, blk, &w);
}

// A stored copy names, as its reply destination node, the collaborative
// node it is stored for.
extern "C" void TAVRO_COLLAB_MSG_HEADER_UPDATE(char *msg, const char *node) {
  if (!msg || !node) return;
  char field[TAVRO_NAME_LEN] = {};
  // strnlen caps the copy at the field size, and the zero-filled buffer wipes what is left of a
  // longer earlier name. A node of TAVRO_NAME_LEN or more characters fills the field with no
  // terminating zero.
  std::memcpy(field, node, strnlen(node, TAVRO_NAME_LEN));
  std::memcpy(msg + TAVRO_OFF_REPDEST, field, TAVRO_NAME_LEN);
}
