// Message frames built byte by byte, so these tests depend on nothing but
// the header layout.
#ifndef TESTS_PLATFORM_TAVRO_FRAMES_H
#define TESTS_PLATFORM_TAVRO_FRAMES_H

#include <cstring>
#include <string>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "tests/support/addresses.h"

inline void put_address(char *at, const std::string &node, const std::string &service) {
  ServiceAddress a = MakeAddress(node, service);
  std::memcpy(at, &a, sizeof a);
}

// A sound frame to (node, service) from (src_node, src_service) with
// body_len bytes of body, the transaction number and type given.
inline std::vector<char> make_frame(const std::string &node, const std::string &service,
                                    size_t body_len = 0, uint32_t transnum = 1,
                                    uint32_t transtype = TAVRO_TT_MSG,
                                    const std::string &src_node = "srcnode",
                                    const std::string &src_service = "SRC") {
  std::vector<char> f(TAVRO_HDR_SIZE + body_len, 0);
  tavro::wr16(f.data() + TAVRO_OFF_SIG, TAVRO_MSG_SIG);
  tavro::wr32(f.data() + TAVRO_OFF_SIZE, static_cast<uint32_t>(f.size()));
  tavro::wr32(f.data() + TAVRO_OFF_TRANSNUM, transnum);
  tavro::wr32(f.data() + TAVRO_OFF_PRIORITY, 5);
  tavro::wr32(f.data() + TAVRO_OFF_TRANSTYPE, transtype);
  tavro::wr32(f.data() + TAVRO_OFF_MSGTYPE, TAVRO_MT_NOTIF);
  put_address(f.data() + TAVRO_OFF_MSGSRC, src_node, src_service);
  put_address(f.data() + TAVRO_OFF_MSGDEST, node, service);
  for (size_t i = 0; i < body_len; ++i) f[TAVRO_HDR_SIZE + i] = static_cast<char>(i * 7 + transnum);
  return f;
}

inline uint32_t transnum_of(const char *msg) { return tavro::rd32(msg + TAVRO_OFF_TRANSNUM); }

inline int32_t code_of(const StatusBlock &b) { return b.code[0]; }

#endif
