// The receive log lines and their trace message ids.
#include "core/receive_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/process.h"
#include "base/vocabulary.h"

namespace {

constexpr size_t kTextSize = 2048;
constexpr int32_t kMsgFieldsSize = 68;  // command type word + client address

// A bounded text: appends are cut at the buffer's end.
struct Text {
  char buf[kTextSize] = {};
  size_t len = 0;

  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= sizeof buf) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = std::min(sizeof buf - 1, len + static_cast<size_t>(n));
  }
};

// A header name (char[32], not always terminated) as a C string.
struct Name {
  char s[TAVRO_NAME_LEN + 1];
  explicit Name(const char *field) {
    std::memcpy(s, field, TAVRO_NAME_LEN);
    s[TAVRO_NAME_LEN] = '\0';
  }
};

// Ids by task: failure, nothing received, message received.
bool messageIds(int32_t task, int32_t ids[3]) {
  static const int32_t kIds[3][3] = {{7005, 7006, 7007}, {7008, 7009, 7010}, {7011, 7012, 7013}};
  if (task < kTaskScanner || task > kTaskForward) return false;
  std::memcpy(ids, kIds[task - 1], sizeof kIds[0]);
  return true;
}

void describeStoreCommand(char *message, Text *text) {
  StatusBlock own;
  uint32_t command = 0, length = 0, unused = 0;
  char *body = nullptr;
  TAVRO_SERVER_PARSE_MSG(message, &command, &length, &unused, &body, &own);
  if (own.code[0] > 0 || body == nullptr || length < 4) return;
  std::memcpy(&command, body, 4);
  text->add("\n  Command type      = %-40.40s, ID = %d", CommandTypeName(command, "Unknown"),
            static_cast<int>(command));
  if (command == TAVRO_CMD_NEW_STORE_FILE) {
    // The file name ends at its terminator or at the end of the body.
    const char *name = body + 4;
    int n = static_cast<int>(strnlen(name, length - 4));
    text->add("\n  Store file        = %.*s", n, name);
  } else if (command == TAVRO_CMD_REMOVE_STORE_FILE && length >= kMsgFieldsSize) {
    Name node(body + 4), service(body + 4 + TAVRO_NAME_LEN);
    text->add("\n  Store file client = %-40.40s, Service = %-40.40s", node.s, service.s);
  }
}

}  // namespace

void WriteReceiveLog(int32_t task, int32_t length, char *message, const StatusBlock *status) {
  if (TAVRO_DIAG_LOGSTATE() != 0) return;
  StatusBlock own;
  TAVRO_SERVER_INITBLK(&own);
  int32_t ids[3];
  if (!messageIds(task, ids)) return;
  const char *taskName = TaskName(task);
  Text text;
  int32_t id;
  if (status != nullptr && status->code[0] > 0) {
    id = ids[0];
    text.add("HV.77 %s task error receiving message", taskName);
    char *error = nullptr;
    if (TAVRO_ERR_FMTBLK("XXXX", status, &error, &own) && error != nullptr) {
      text.add("\nThe following error was detected");
      text.add("\n%s", error);
    }
  } else if (length <= 0) {
    id = ids[1];
    text.add("HV.77 %s task checked for messages and received none", taskName);
  } else if (message == nullptr) {
    id = ids[0];
    text.add("HV.77 %s task error receiving message", taskName);
    text.add("\nAn unknown error occurred, message pointer invalid");
  } else {
    id = ids[2];
    uint32_t msgType = TAVRO_SERVER_MSGTYPE(message);
    uint32_t transType = TAVRO_SERVER_TRANSTYPE(message);
    const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
    Name node(src->node), service(src->service);
    text.add("HV.77 %s task received message", taskName);
    text.add("\n  Transaction #     = %lu",
             static_cast<unsigned long>(TAVRO_SERVER_TRANSNUM(message)));
    text.add("\n  Message type      = %-40.40s, ID = %d", MessageTypeName(msgType, "Unknown"),
             static_cast<int>(msgType));
    text.add("\n  Transaction type  = %-40.40s, ID = %d",
             TransactionTypeName(transType, kReceiveLogLastTransType, "Unknown"),
             static_cast<int>(transType));
    text.add("\n  Source node       = %-40.40s, Service = %-40.40s", node.s, service.s);
    if (msgType == TAVRO_MT_NOTIF && transType == TAVRO_TT_MSG)
      describeStoreCommand(message, &text);
  }
  TAVRO_DIAG_LOG("LOGIC", id, text.buf, &own);
}
