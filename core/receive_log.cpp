// The receive log lines and their trace message ids.
#include "core/receive_log.h"

#include <cstring>

#include "base/printable_name.h"
#include "base/process.h"
#include "base/text_block.h"
#include "base/vocabulary.h"

namespace {

// Turns the outcome of a receive into one trace line. WriteReceiveLog picks the message id from
// the task and the outcome, builds the text in a fixed buffer on the stack, and adds the command
// details when the message is a store command. Its own status block takes the results of the calls
// made here, so the caller can still test the receive's block afterwards.
constexpr size_t kTextSize = 2048;
constexpr int32_t kMsgFieldsSize = 68;  // command type word + client address

// Ids by task: failure, nothing received, message received.
bool messageIds(int32_t task, int32_t ids[3]) {
  // One row per task, in identity order. Task 2 takes row 1: 7008 for a failure, 7009 for nothing
  // received, 7010 for a message.
  static const int32_t kIds[3][3] = {{7005, 7006, 7007}, {7008, 7009, 7010}, {7011, 7012, 7013}};
  // Keeps task - 1 inside the table; an unknown task gets no ids and so no line.
  if (task < kTaskScanner || task > kTaskForward) return false;
  std::memcpy(ids, kIds[task - 1], sizeof kIds[0]);
  return true;
}

void describeStoreCommand(char *message, TextBlock *text) {
  StatusBlock own;
  uint32_t command = 0, length = 0, unused = 0;
  char *body = nullptr;
  TAVRO_SERVER_PARSE_MSG(message, &command, &length, &unused, &body, &own);
  // The length test also protects the subtraction below: length is unsigned, and 3 - 4 would wrap
  // to a huge bound.
  if (tavro_failed(&own) || body == nullptr || length < 4) return;
  // Replaces the value the parse gave with the first word of the body, which is the store command
  // itself.
  std::memcpy(&command, body, 4);
  text->Add("\n  Command type      = %-40.40s, ID = %d", CommandTypeName(command, "Unknown"),
            static_cast<int>(command));
  if (command == TAVRO_CMD_NEW_STORE_FILE) {
    // The file name ends at its terminator or at the end of the body.
    const char *name = body + 4;
    // A body of 20 bytes leaves at most 16 for the name, so an unterminated one is not read past
    // its end.
    size_t n = strnlen(name, length - 4);
    text->Add("\n  Store file        = %s", PrintableText(name, n).c_str());
  } else if (command == TAVRO_CMD_REMOVE_STORE_FILE && length >= kMsgFieldsSize) {
    // Needs the full 68 bytes: the node starts at offset 4 and the service follows it directly. A
    // shorter body gets the command type line only.
    Printable node(body + 4), service(body + 4 + TAVRO_NAME_LEN);
    text->Add("\n  Store file client = %-40s, Service = %-40s", node.s, service.s);
  }
}

}  // namespace

void WriteReceiveLog(int32_t task, int32_t length, char *message, const StatusBlock *status) {
  // Tested first, so that no text is built when the line would not be written.
  if (TAVRO_DIAG_LOGSTATE() != 0) return;
  StatusBlock own;
  TAVRO_SERVER_INITBLK(&own);
  int32_t ids[3];
  if (!messageIds(task, ids)) return;
  const char *taskName = TaskName(task);
  char block[kTextSize];
  TextBlock text(block, sizeof block);
  int32_t id;
  // A failed status is tested before the length, so it counts as an error whatever length came
  // with it.
  if (tavro_failed(status)) {
    id = ids[0];
    text.Add("HV.77 %s task error receiving message", taskName);
    char *error = nullptr;
    // The error text is optional; without it the line still reports the failure.
    if (TAVRO_ERR_FMTBLK("XXXX", status, &error, &own) && error != nullptr) {
      text.Add("\nThe following error was detected");
      text.Add("\n%s", error);
    }
  } else if (length <= 0) {
    id = ids[1];
    text.Add("HV.77 %s task checked for messages and received none", taskName);
  } else if (message == nullptr) {
    // A positive length with no message contradicts itself and is logged under the failure id.
    id = ids[0];
    text.Add("HV.77 %s task error receiving message", taskName);
    text.Add("\nAn unknown error occurred, message pointer invalid");
  } else {
    id = ids[2];
    uint32_t msgType = TAVRO_SERVER_MSGTYPE(message);
    uint32_t transType = TAVRO_SERVER_TRANSTYPE(message);
    const ServiceAddress *src = TAVRO_SERVER_MSGSRC(message);
    Printable node(src->node), service(src->service);
    text.Add("HV.77 %s task received message", taskName);
    text.Add("\n  Transaction #     = %lu",
             static_cast<unsigned long>(TAVRO_SERVER_TRANSNUM(message)));
    text.Add("\n  Message type      = %-40.40s, ID = %d", MessageTypeName(msgType, "Unknown"),
             static_cast<int>(msgType));
    text.Add("\n  Transaction type  = %-40.40s, ID = %d",
             TransactionTypeName(transType, kReceiveLogLastTransType, "Unknown"),
             static_cast<int>(transType));
    text.Add("\n  Source node       = %-40s, Service = %-40s", node.s, service.s);
    // Only this pair of types is parsed as a store command; other messages end with the source
    // line.
    if (msgType == TAVRO_MT_NOTIF && transType == TAVRO_TT_MSG)
      describeStoreCommand(message, &text);
  }
  TAVRO_DIAG_LOG("LOGIC", id, text.text(), &own);
}
