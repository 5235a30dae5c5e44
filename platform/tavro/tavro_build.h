/*
 * libtavro builders for clients and gateways: requests, replies,
 * notifications and management requests. Every builder allocates the
 * message (free it with TAVRO_SERVER_FREEMSG) and fills the header: a new
 * transaction number, priority 5, the given addresses. Layouts are in
 * docs/messages.md.
 */
#ifndef TAVRO_TAVRO_BUILD_H
#define TAVRO_TAVRO_BUILD_H

#include "tavro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A tag list as requests and replies carry it. */
typedef struct TavroTagList {
  int32_t count;
  const char *names;           /* count slots of name_width bytes */
  uint32_t name_width;         /* strlen(first name) + 1 */
  const TavroTplItem *data_tpl;/* data template, item 0 a structure */
  const uint32_t *pairs;       /* 2 words per tag; null: none */
  const TavroDeadband *deadbands; /* DECL only; null: none */
} TavroTagList;

/* Header addresses of a message being built. */
typedef struct TavroAddressing {
  ServiceAddress msg_src;  /* sender */
  ServiceAddress msg_dest; /* destination */
  ServiceAddress req_src;  /* request source (usually the sender) */
  ServiceAddress rep_dest; /* reply destination; zeros: none */
} TavroAddressing;

typedef struct TavroRequest {
  TavroAddressing addr;
  uint32_t first;     /* non-zero: tag pairs are carried */
  uint32_t second;
  int32_t list_id;
  char device[32];
  uint32_t fifth;
  int32_t frequency;  /* tenths of a second; DECL: negative = polled */
  ServiceAddress declared; /* DECL only */
  TavroTagList tags;
} TavroRequest;

typedef struct TavroReply {
  TavroAddressing addr;
  uint32_t w1, w2, w3;
  int32_t list_id;
  uint32_t w5, w6, w8;
  TavroTagList tags;      /* names, data template, pairs1 */
  const char *data;       /* data record, as the template lays it out */
  const uint32_t *statuses; /* 3 words per tag */
  const uint32_t *pairs2;   /* 2 words per tag; null: zeros */
} TavroReply;

void TAVRO_BLD_GETREQ(const TavroRequest *r, char **msg, StatusBlock *blk);
void TAVRO_BLD_DECLREQ(const TavroRequest *r, char **msg, StatusBlock *blk);
/* tags.names are the names to cancel; template and pairs are not used. */
void TAVRO_BLD_CANCREQ(const TavroRequest *r, char **msg, StatusBlock *blk);
/* trans_type TAVRO_TT_GET or TAVRO_TT_UNS. */
void TAVRO_BLD_REPLY(uint32_t trans_type, const TavroReply *r, char **msg,
                     StatusBlock *blk);
/* A notification (SHUT, DISCONNECT, STOPGET, MSG) with an optional body. */
void TAVRO_BLD_NOTIF(uint32_t trans_type, const TavroAddressing *a,
                     const void *body, uint32_t body_len, char **msg,
                     StatusBlock *blk);
/* A MSG notification: body = command type, then payload. */
void TAVRO_BLD_STORE_CMD(const TavroAddressing *a, uint32_t command,
                         const void *payload, uint32_t payload_len,
                         char **msg, StatusBlock *blk);
/* A management request: trans_type 37, 39 or 40. */
void TAVRO_BLD_MGMT_REQ(uint32_t trans_type, const TavroAddressing *a,
                        char **msg, StatusBlock *blk);
/* Reads the status word (0 or 1) of a forward status reply. */
void TAVRO_MGMT_PARSE_REPLY(char *msg, int32_t *result_code,
                            int32_t *paused, StatusBlock *blk);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_TAVRO_BUILD_H */
