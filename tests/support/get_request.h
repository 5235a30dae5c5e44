// The GET request the whole-program tests send: CNT.SEQ and a 32-byte
// STR.TEXT, the two tags dlgp_sim answers with a counter and a text.
#ifndef TESTS_SUPPORT_GET_REQUEST_H
#define TESTS_SUPPORT_GET_REQUEST_H

#include <cstdint>
#include <cstring>

#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"

// A built GET of list listId from self to store, replies to replyTo, every
// frequency tenths of a second; null when the library could not build it.
// The caller frees it with TAVRO_SERVER_FREEMSG.
inline char *BuildCounterTextGet(const ServiceAddress &self, const ServiceAddress &store,
                                 const ServiceAddress &replyTo, int32_t listId,
                                 int32_t frequency) {
  const char names[] = "CNT.SEQ \0STR.TEXT\0";
  TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                        {TAVRO_DT_STRING, 0, 32, 1}};
  TavroRequest r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = self;
  r.addr.msg_dest = store;
  r.addr.req_src = self;
  r.addr.rep_dest = replyTo;
  r.second = 1;
  r.list_id = listId;
  r.frequency = frequency;
  r.tags.count = 2;
  r.tags.names = names;
  r.tags.name_width = 9;
  r.tags.data_tpl = tpl;
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&r, &msg, &blk);
  return msg;
}

#endif  // TESTS_SUPPORT_GET_REQUEST_H
