/*
 * libtavro: the messaging library of the I/O layer.
 *
 * C-callable. Every message starts with the 292-byte header laid out in
 * docs/messages.md; a received message belongs to the library until the
 * next TAVRO_SERVER_RECEIVE. Failures travel in a StatusBlock, never in
 * exceptions: one thrown beneath a call (memory short, a log sink that
 * throws) comes back as TAVRO_E_NOMEM, TAVRO_E_ARG or TAVRO_E_TRANSPORT.
 * Every parser checks each length and count against the message size
 * before it reads: messages come from the network.
 */
#ifndef TAVRO_TAVRO_H
#define TAVRO_TAVRO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's one version number, also served on the node's version
 * subject (TAVRO_SERVER_NodeTAVROVersion). */
#define TAVRO_VERSION_MAJOR 16u
#define TAVRO_VERSION_MINOR 1u
#define TAVRO_VERSION_THIRD 0u
#define TAVRO_VERSION_FOURTH 0u

/* ---- Shared records ------------------------------------------------ */

#define TAVRO_BLK_SLOTS 10
typedef struct StatusBlock {
  int32_t facility[TAVRO_BLK_SLOTS];
  int32_t code[TAVRO_BLK_SLOTS]; /* code[0] > 0: failure; empty slot: -1 */
} StatusBlock;

/* Whether a block holds a failure: its first code is above 0. A null
 * block holds none. */
static inline int tavro_failed(const StatusBlock *blk) {
  return blk != NULL && blk->code[0] > 0;
}

#define TAVRO_NAME_LEN 32
typedef struct ServiceAddress {
  char node[TAVRO_NAME_LEN];
  char service[TAVRO_NAME_LEN];
} ServiceAddress;

typedef struct TavroTime {
  uint32_t fraction; /* milliseconds within the second */
  uint32_t seconds;  /* seconds since 1970 */
} TavroTime;

/* Facilities of status codes. */
#define TAVRO_FAC_SYSTEM 1  /* errno values */
#define TAVRO_FAC_LIST 8    /* scan list update codes */
#define TAVRO_FAC_LIB 12    /* the library's own codes */
#define TAVRO_FAC_STORE 13  /* the Store Process's codes */

/* The library's own codes (facility TAVRO_FAC_LIB). */
enum {
  TAVRO_E_ARG = 12001,         /* argument missing or out of range */
  TAVRO_E_NOT_INIT = 12002,    /* TAVRO_SERVER_INIT has not run */
  TAVRO_E_CONNECT = 12003,     /* no connection to the messaging server */
  TAVRO_E_NAME_IN_USE = 12004, /* another live process serves the name */
  TAVRO_E_NO_RESPONDER = 12005,/* nobody serves the destination */
  TAVRO_E_TIMEOUT = 12006,     /* the destination did not answer in time */
  TAVRO_E_REFUSED = 12007,     /* the destination refused the message */
  TAVRO_E_DISCONNECTED = 12008,/* the server connection is down */
  TAVRO_E_TOO_LARGE = 12009,   /* above the server's maximum payload */
  TAVRO_E_MALFORMED = 12010,   /* a message that does not parse */
  TAVRO_E_NOMEM = 12011,       /* allocation failed */
  TAVRO_E_TRANSPORT = 12012,   /* any other transport failure */
  TAVRO_E_NO_DEVICE = 12013,   /* no device configured for the service */
  TAVRO_E_CONFIG = 12014,      /* the settings could not be read */
  TAVRO_E_WINDOW_FULL = 12015, /* a stream has a window of messages in flight */
  TAVRO_E_RECEIVER_FULL = 12016,/* the receiver's queue was full */
  TAVRO_E_GAP = 12017,         /* the receiver lacks an earlier message */
  TAVRO_E_STREAM_FAILED = 12018/* the stream failed: reset it to send again */
};

/* ---- Message header ------------------------------------------------ */

#define TAVRO_HDR_SIZE 292u
#define TAVRO_MSG_SIG 0x5A5Au
#define TAVRO_TPL_ITEM_SIZE 12u

#define TAVRO_OFF_SIG 0u
#define TAVRO_OFF_SIZE 4u
#define TAVRO_OFF_TRANSNUM 8u
#define TAVRO_OFF_PRIORITY 12u
#define TAVRO_OFF_TIMEOUT 16u  /* library: sender's time-out, ms */
#define TAVRO_OFF_LIBFLAGS 20u /* library: flags */
#define TAVRO_OFF_REQSRC 24u
#define TAVRO_OFF_REPDEST 88u
#define TAVRO_OFF_TRANSTYPE 152u
#define TAVRO_OFF_MSGSRC 156u
#define TAVRO_OFF_MSGDEST 220u
#define TAVRO_OFF_MSGTYPE 284u
#define TAVRO_OFF_TPLSIZE 288u

/* Message types. */
enum { TAVRO_MT_REQ = 1, TAVRO_MT_REPLY = 2, TAVRO_MT_NOTIF = 3 };

/* Transaction types. */
enum {
  TAVRO_TT_GET = 1,
  TAVRO_TT_GETHIST = 2,
  TAVRO_TT_PUT = 3,
  TAVRO_TT_DECL = 4,
  TAVRO_TT_CANC = 5,
  TAVRO_TT_SHUT = 7,
  TAVRO_TT_UNS = 11,
  TAVRO_TT_DISCONNECT = 13,
  TAVRO_TT_MSG = 15,
  TAVRO_TT_STOPGET = 16,
  TAVRO_TT_PING = 19,
  TAVRO_TT_REFRESH_COLLABORATIVE = 37,
  TAVRO_TT_COLLABORATIVE_STATUS = 38,
  TAVRO_TT_RESUME_COLLABORATIVE = 39,
  TAVRO_TT_COLLAB_SOURCE_FWD_STATUS = 40,
  TAVRO_TT_COLLAB_PAUSE_SOURCE = 41
};

/* Command types of a MSG notification (first word of its body). */
enum {
  TAVRO_CMD_STORE_CONFIGURATION = 1,
  TAVRO_CMD_NEW_STORE_FILE = 2,
  TAVRO_CMD_REMOVE_STORE_FILE = 3,
  TAVRO_CMD_STARTUP_INFO = 4,
  TAVRO_CMD_CLEANUP_STORE_FILE = 5
};

/* A template item: 12 bytes, little-endian. */
typedef struct TavroTplItem {
  uint16_t type;
  uint16_t unused;
  uint32_t size;
  uint32_t count;
} TavroTplItem;

enum {
  TAVRO_DT_FLOAT = 1,  /* 32-bit float */
  TAVRO_DT_INT16 = 2,
  TAVRO_DT_STRING = 3, /* size bytes */
  TAVRO_DT_INT32 = 4,
  TAVRO_DT_DOUBLE = 5,
  TAVRO_DT_BYTES8 = 6,
  TAVRO_DT_STRUCT = 7  /* size = number of member items, count = repetitions */
};

/* Deadband of a declared tag. */
typedef struct TavroDeadband {
  uint32_t kind; /* 1 absolute, 2 percent of the last value, other: none */
  float value;
} TavroDeadband;

/* ---- Status blocks, errors ----------------------------------------- */

void TAVRO_SERVER_INITBLK(StatusBlock *blk);
/* The new entry becomes the first; the others move down one slot. */
void TAVRO_SERVER_LDBLK(int32_t facility, int32_t code, StatusBlock *blk);
/* Sets *text to a library-owned, thread-local text for the block's
 * entries ("%label: facility/code: text" per entry), or to null when the
 * block holds no error. Returns 1 when a text was given, else 0. */
int TAVRO_ERR_FMTBLK(const char *label, const StatusBlock *blk, char **text,
                     StatusBlock *spare);
/* Code of the last failed library call of this thread (0 when none); the
 * text goes to buf when buf is given. */
int32_t tavro_GetLastErrorEx(char *buf, size_t size);
/* One code's name and text in an application's table of codes. */
typedef struct TavroCodeText {
  int32_t code;
  const char *name; /* the name the application's source gives the code */
  const char *text; /* what LOGBLK and ERR_FMTBLK write after the code */
} TavroCodeText;
/* Makes the texts of an application's codes of one facility known to the
 * library's logs and error texts. The table is not copied: it must stay
 * valid while the process runs. Registering the same table for the same
 * facility again changes nothing; when two tables hold a code, the one
 * registered first gives its text. Facilities 1 (errno) and 12 (the
 * library's) keep the library's own texts; a process holds up to 32
 * registrations. Meant for start-up, before the threads that log; it may
 * be called at any time. */
void TAVRO_REGISTER_CODE_TEXTS(int32_t facility, const TavroCodeText *table,
                               int32_t count);

/* ---- Registration, connections, traffic ---------------------------- */

/* Registers service under the local node; writes the node name and the
 * service into *address. Refuses a name a live process serves. */
void TAVRO_SERVER_INIT(int32_t mode, const char *service,
                       ServiceAddress *address, StatusBlock *blk);
void TAVRO_SERVER_EXIT(StatusBlock *blk);
void TAVRO_SERVER_ACCEPT(StatusBlock *blk);
/* A short ping of the service: succeeds when it answered. */
void TAVRO_SERVER_CONNECT_SERVICE(const char *node, const char *service,
                                  StatusBlock *blk);
/* Waits up to wait_ms for a message; returns its length, 0 when none came.
 * *msg belongs to the library until the next receive or exit. */
int32_t TAVRO_SERVER_RECEIVE(int32_t wait_ms, char **msg, StatusBlock *blk);
/* Sends msg to its message destination and waits until the receiving
 * application has handled it; time-out in tenths of a second. */
void TAVRO_SERVER_SEND(int32_t timeout_tenths, char *msg, StatusBlock *blk);
/* Sends msg to its message destination without waiting for the receiving
 * application. Fails here only on what is known at once (a malformed
 * message, no connection); a refusal, a destination nobody serves, or no
 * acknowledgement within the time-out (tenths of a second) is written to
 * the process log, at most one line per destination a period
 * (reject_log_ms). The posts of one process leave in their order. */
void TAVRO_SERVER_POST(int32_t timeout_tenths, char *msg, StatusBlock *blk);

/* Deferred acknowledgement, for a receiver that must first make what it
 * received durable. While on, RECEIVE no longer acknowledges the message
 * it releases; TAVRO_SERVER_ACK_UPTO(n) acknowledges every message received
 * up to number n, the one RECEIVE_NUMBER gave while it was held. Turning
 * it off acknowledges what waits; EXIT refuses it (its senders resend). */
void TAVRO_SERVER_DEFER_ACK(int32_t on, StatusBlock *blk);
/* Number of the message the last RECEIVE returned (1 first, counted over
 * the process), 0 when it returned none. */
uint64_t TAVRO_SERVER_RECEIVE_NUMBER(void);
/* Messages refused since start-up because the receive queue was full
 * (setting receive_queue); their senders' sends failed at once. */
uint64_t TAVRO_SERVER_RECEIVE_REFUSALS(void);
void TAVRO_SERVER_ACK_UPTO(uint64_t number, StatusBlock *blk);
/* Acknowledges the message RECEIVE returned last at once, while
 * acknowledgements are deferred, ahead of those before it: for a request
 * that is answered at once, whose sender may wait for its acknowledgement
 * before it reads the answer. TAVRO_E_ARG when none is held, or when it
 * came on a stream (acknowledged only in its stream's order): it stays
 * for ACK_UPTO. */
void TAVRO_SERVER_ACK_HELD(StatusBlock *blk);
/* Refuses every unacknowledged message received from number n on, held or
 * released: a sender one at a time sees TAVRO_E_REFUSED; a stream goes
 * back to the lowest such sequence (its messages queued behind it are
 * dropped and come again). For a receiver that could not make them
 * durable. */
void TAVRO_SERVER_REFUSE_FROM(uint64_t number, StatusBlock *blk);

/* ---- Presence ------------------------------------------------------ */

/* A registered service announces that it is on line when it registers and
 * whenever its connection to the messaging server comes back (setting
 * presence, default 1). A listener hears of every service so announced:
 * who is the node and service the messaging server's rights let the
 * announcer publish, nothing more, so a presence is a hint to be acted on
 * only with what is harmless when it is wrong or lost. */
typedef void (*TavroPresenceHandler)(const ServiceAddress *who, void *context);
/* Listens to every service's presence over the registration's connection
 * until TAVRO_SERVER_EXIT; a null handler stops listening. The handler runs
 * on a thread of the library, one announcement at a time: it must not
 * block. Malformed announcements never reach it. The in-process transport
 * carries no presence. */
void TAVRO_PRESENCE_LISTEN(TavroPresenceHandler handler, void *context,
                           StatusBlock *blk);

/* ---- Streams ------------------------------------------------------- */

/* An ordered stream of messages to one destination, up to a window of
 * them in flight (docs/messages.md, "Streams"). A stream is used by one
 * thread at a time. Sequences start at 1. */
typedef struct TavroStream TavroStream;
/* window 0: the setting stream_window (default 256). timeout_tenths: how
 * long a message may wait for its acknowledgement. */
void TAVRO_STREAM_OPEN(const ServiceAddress *dest, int32_t window,
                       int32_t timeout_tenths, TavroStream **stream,
                       StatusBlock *blk);
/* Sends msg as the stream's next sequence (*seq) without waiting; the
 * message's own MsgDest is not read. Refuses with TAVRO_E_WINDOW_FULL
 * when window messages are unacknowledged, TAVRO_E_STREAM_FAILED when a
 * failure waits for TAVRO_STREAM_RESET. The stream reads msg only during
 * the call. */
void TAVRO_STREAM_SEND(TavroStream *stream, const char *msg, uint64_t *seq,
                       StatusBlock *blk);
/* Waits up to wait_ms for news while messages are in flight: every
 * sequence up to *acked_upto was taken by the receiving application;
 * *failed_from is 0, or the first sequence to send again, *fail_code why
 * (TAVRO_E_TIMEOUT, TAVRO_E_NO_RESPONDER, TAVRO_E_RECEIVER_FULL,
 * TAVRO_E_GAP, TAVRO_E_REFUSED, TAVRO_E_DISCONNECTED...). Outputs may be
 * null. */
void TAVRO_STREAM_POLL(TavroStream *stream, int32_t wait_ms,
                       uint64_t *acked_upto, uint64_t *failed_from,
                       int32_t *fail_code, StatusBlock *blk);
/* Go back: the next SEND is sequence from_seq (1 to the next unsent);
 * clears the failure. The application then sends its messages again from
 * that one, in order. */
void TAVRO_STREAM_RESET(TavroStream *stream, uint64_t from_seq,
                        StatusBlock *blk);
/* Whether the destination takes streams: *takes 1 or 0. Asked (a ping)
 * only when not known, that is before the first send and after a reset
 * that may mean another receiver; a destination that does not answer
 * fails blk with the code (TAVRO_E_NO_RESPONDER...). A sender that wants
 * to send one at a time itself to a receiver without streams asks this
 * before it sends. */
void TAVRO_STREAM_PROBE(TavroStream *stream, int32_t *takes, StatusBlock *blk);
void TAVRO_STREAM_CLOSE(TavroStream *stream, StatusBlock *blk);

/* ---- Header accessors ---------------------------------------------- */

uint32_t TAVRO_SERVER_MSGTYPE(const char *msg);
uint32_t TAVRO_SERVER_TRANSTYPE(const char *msg);
uint32_t TAVRO_SERVER_TRANSNUM(const char *msg);
uint32_t TAVRO_SERVER_MSGSIZE(const char *msg);
/* Pointers into the header; null when msg is null. */
ServiceAddress *TAVRO_SERVER_MSGSRC(char *msg);
ServiceAddress *TAVRO_SERVER_MSGDEST(char *msg);
ServiceAddress *TAVRO_SERVER_REQSRC(char *msg);
ServiceAddress *TAVRO_SERVER_REPDEST(char *msg);
void TAVRO_SERVER_SET_MSGSRC(char *msg, const ServiceAddress *a);
void TAVRO_SERVER_SET_MSGDEST(char *msg, const ServiceAddress *a);
void TAVRO_SERVER_SET_REPDEST(char *msg, const ServiceAddress *a);
/* Frees a message that a builder of this library allocated. */
void TAVRO_SERVER_FREEMSG(char *msg);

/* ---- Time ---------------------------------------------------------- */

void TAVRO_SERVER_GETTIME(TavroTime *t);
/* Strictly increasing within the process; follows a millisecond clock. */
uint32_t TAVRO_SERVER_GENERATE_TRANSNUM(void);
/* Seconds since 1970 by the library's clock, the one GETTIME reads (tests
 * may set it). */
uint32_t tavro_now(void);
/* Milliseconds from earlier to later (two transaction numbers). */
int32_t TAVRO_DIFFTIME(uint32_t later, uint32_t earlier);
/* Pauses the caller for n seconds. */
void TAVRO_SERVER_SLEEP(int32_t n);

/* ---- Diagnostics and logs ------------------------------------------ */

/* Device of a DLGP service: setting TAVRO_DEVICE_<SERVICE>, else the
 * service name itself. */
void TAVRO_SERVER_GETDEVICE(const char *service, char device[32],
                            StatusBlock *blk);
void TAVRO_DIAG_SETAPP(const char *name, StatusBlock *blk);
void TAVRO_DIAG_SETDEVICE(const char *device, StatusBlock *blk);
void TAVRO_DIAG_LOG(const char *level, int32_t id, const char *text,
                    StatusBlock *blk);
/* 0 when informational lines are wanted (setting TAVRO_DIAG=1). */
int32_t TAVRO_DIAG_LOGSTATE(void);
void TAVRO_SERVER_LOGMSG(const char *service, const char *text,
                         StatusBlock *blk);
void TAVRO_SERVER_LOGBLK(const char *service, const StatusBlock *blk,
                         StatusBlock *spare);
void TAVRO_SERVER_LOGBLK_EX(const char *service, const StatusBlock *blk,
                            const char *text, StatusBlock *spare);
void KernelDebugLog(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
/* Closes the log file; the next line opens it again by its name, so a file
 * that logrotate renamed away is followed by a new one. Not for a signal
 * handler: it takes the log's lock. */
void tavro_reopen_log(void);
/* Removes carriage returns and line feeds in place. */
void TAVRO_FILTER_CRLF(char *text);
/* Removes leading blanks in place; returns text. */
char *tavro_lefttrim(char *text);
/* Appends to text_end a labelled printable dump of count bytes; writes at
 * most room bytes including the terminator. Returns the new text end. */
char *TAVRO_DAL_ASCDUMP(const char *label, const void *bytes, int32_t count,
                        char *text_end, size_t room);

/* ---- Environment and settings -------------------------------------- */

#define TAVRO_ENV_SIZE 9224u
#define TAVRO_ENV_DATADIR_OFF 8200u
#define TAVRO_ENV_DATADIR_LEN 1024u
/* Fills a TAVRO_ENV_SIZE-byte record; the data directory (always ending
 * in "/") is at byte TAVRO_ENV_DATADIR_OFF. Returns 0 on success. */
int32_t TAVRO_CLIENT_ENVIRONMENT(void *record);
/* The application's record: its node name at 0, its service name at 32. */
const char *TAVRO_USR_GetApplicationID(void);
int32_t GetTavroRegSamViewFlag(void);
/* Non-zero when the message size limit of the header check applies
 * (setting TAVRO_MSG_SIZE_CHECK). */
int32_t IsMessageSizeCheckEnabled(void);
/* Version of the library that runs on the client's node; zeros when the
 * node does not answer. */
void TAVRO_SERVER_NodeTAVROVersion(const ServiceAddress *client,
                                   uint32_t version[4]);

/* ---- Templates ----------------------------------------------------- */

/* Walks the template that starts with a structure item at tpl (at most
 * max_items items readable): *items receives the number of items it spans
 * and *record_size the bytes of the data record it describes. */
void TAVRO_DCONV_SIZE(const TavroTplItem *tpl, uint32_t max_items,
                      uint32_t *items, uint32_t *record_size,
                      StatusBlock *blk);

/* ---- Request parsers ----------------------------------------------- */

/* Each output may be null. Pointers point into msg. */
void TAVRO_SERVER_PARSE_GETREQ(char *msg, uint32_t *first, uint32_t *second,
                               int32_t *list_id, char *device,
                               uint32_t *fifth, int32_t *tag_count,
                               int32_t *frequency, TavroTplItem **data_tpl,
                               uint32_t **tag_pairs, char **tag_names,
                               StatusBlock *blk);
void TAVRO_SERVER_PARSE_DECLREQ(char *msg, uint32_t *first, uint32_t *second,
                                int32_t *list_id, char *device,
                                uint32_t *fifth, int32_t *tag_count,
                                int32_t *frequency, TavroTplItem **data_tpl,
                                TavroDeadband **deadbands,
                                ServiceAddress *declared,
                                uint32_t **tag_pairs, char **tag_names,
                                StatusBlock *blk);
void TAVRO_SERVER_PARSE_CANCREQ(char *msg, uint32_t *first, uint32_t *second,
                                int32_t *list_id, char *device,
                                uint32_t *fifth, int32_t *tag_count,
                                int32_t *unused, char **tag_names,
                                StatusBlock *blk);

/* ---- Reply parsers and builder ------------------------------------- */

/* GET and UNS replies share one body layout. Outputs in order: words 1 to
 * 3, list id, words 5 and 6, number of tags, word 8, data template, first
 * word pairs (8 bytes per tag), tag names, data record, statuses (12 bytes
 * per tag), second word pairs. Each output may be null. */
void TAVRO_SERVER_PARSE_GETREP(char *msg, uint32_t *w1, uint32_t *w2,
                               uint32_t *w3, int32_t *list_id, uint32_t *w5,
                               uint32_t *w6, int32_t *tag_count, uint32_t *w8,
                               TavroTplItem **data_tpl, uint32_t **pairs1,
                               char **tag_names, char **data,
                               uint32_t **statuses, uint32_t **pairs2,
                               StatusBlock *blk);
void TAVRO_SERVER_PARSE_UNSREP(char *msg, uint32_t *w1, uint32_t *w2,
                               uint32_t *w3, int32_t *list_id, uint32_t *w5,
                               uint32_t *w6, int32_t *tag_count, uint32_t *w8,
                               TavroTplItem **data_tpl, uint32_t **pairs1,
                               char **tag_names, char **data,
                               uint32_t **statuses, uint32_t **pairs2,
                               StatusBlock *blk);
/* Builds an UNS reply; *reply is freed with TAVRO_SERVER_FREEMSG. names
 * holds tag_count slots of equal width (first name's length plus one). */
void TAVRO_SERVER_BLD_UNSREPLY(const ServiceAddress *msg_src,
                               const ServiceAddress *msg_dest,
                               const ServiceAddress *req_src,
                               const ServiceAddress *rep_dest, uint32_t w5,
                               uint32_t w6, int32_t list_id, uint32_t w8,
                               int32_t tag_count, const char *names,
                               const uint32_t *pairs1,
                               const TavroTplItem *data_tpl, const char *data,
                               const uint32_t *statuses,
                               const uint32_t *pairs2, char **reply,
                               StatusBlock *blk);
/* Pointer to the name of tag `index` (0 first) of a GET or UNS reply, or
 * null with the block loaded. */
char *TAVRO_SERVER_TAG(char *msg, int32_t index, StatusBlock *blk);
/* A library-owned block of count slots of strlen(name)+1 bytes each. */
char *createDummyTags(int32_t count, const char *name);

/* ---- Notifications -------------------------------------------------- */

/* MSG notification: *body points at the command type word. */
void TAVRO_SERVER_PARSE_MSG(char *msg, uint32_t *w1, uint32_t *w2,
                            uint32_t *w3, char **body, StatusBlock *blk);
/* MSG notification: *src receives the sender's address, *length the body
 * length in bytes, *body points at the command type word. */
void TAVRO_SERVER_PARSE_TPL_MSG(char *msg, uint32_t *w1, ServiceAddress *src,
                                uint32_t *w2, int32_t *length, char **body,
                                StatusBlock *blk);

/* ---- Collaborative ------------------------------------------------- */

#define TAVRO_COLLAB_MAX 100
typedef struct CollaborativeInfo {
  struct {
    char node[32];
    char partner[32];
  } entry[TAVRO_COLLAB_MAX];
  int32_t count;
  int32_t status;
} CollaborativeInfo;

/* Reads the collaborative file of the settings (TAVRO_COLLAB_FILE). status
 * 0: read; 1: no file; 2: a line that is not two names of at most 31
 * characters (skipped); 3: more than TAVRO_COLLAB_MAX pairs; 4: not read,
 * no entries (the library failed, out of memory). */
void TAVRO_COLLAB_LOAD(CollaborativeInfo *info);
/* Sets the reply destination node of a stored message to node. */
void TAVRO_COLLAB_MSG_HEADER_UPDATE(char *msg, const char *node);
void TAVRO_MGMT_BLD_REFRESH_COLLABREPLY(char *request, StatusBlock *result,
                                        char **reply, StatusBlock *blk);
void TAVRO_MGMT_BLD_RESUME_COLLABREPLY(char *request, StatusBlock *result,
                                       char **reply, StatusBlock *blk);
void TAVRO_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(char *request,
                                             StatusBlock *result,
                                             int32_t paused, char **reply,
                                             StatusBlock *blk);
/* The pause record (transaction type 41). */
void TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE(const ServiceAddress *src,
                                       const ServiceAddress *dest,
                                       char **msg, StatusBlock *blk);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_TAVRO_H */
