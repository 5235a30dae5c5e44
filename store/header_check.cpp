// The header check of a reply before it is stored, and the dump that goes
// to the log when a field is bad.
#include "store/header_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/messaging.h"
#include "base/process.h"
#include "base/vocabulary.h"
#include "platform/tavro/bytes.h"

namespace {

constexpr uint32_t kSizeLimit = 307200;
constexpr size_t kDumpSize = 1024;

struct HeaderFields {
  uint32_t sig, msgType, transType, msgSize, transNum, tplSize, priority;
};

struct Marks {
  bool sig, msgType, transType, zeroSize, sizeLimit, transNum, priority;
  bool rejects() const { return sig || msgType || transType || zeroSize || transNum || priority; }
};

HeaderFields readFields(const char *m) {
  return HeaderFields{tavro::rd16(m + TAVRO_OFF_SIG),       tavro::rd32(m + TAVRO_OFF_MSGTYPE),
                      tavro::rd32(m + TAVRO_OFF_TRANSTYPE), tavro::rd32(m + TAVRO_OFF_SIZE),
                      tavro::rd32(m + TAVRO_OFF_TRANSNUM),  tavro::rd32(m + TAVRO_OFF_TPLSIZE),
                      tavro::rd32(m + TAVRO_OFF_PRIORITY)};
}

Marks checkFields(const HeaderFields &h) {
  Marks k;
  k.sig = h.sig != TAVRO_MSG_SIG;
  k.msgType = h.msgType < 1 || h.msgType > 3;
  k.transType = h.transType < 1 || h.transType > 41;
  k.zeroSize = h.msgSize == 0;
  k.sizeLimit = h.msgSize >= kSizeLimit && IsMessageSizeCheckEnabled() != 0;
  k.transNum = h.transNum == 0;
  k.priority = h.priority < 1 || h.priority > 9;
  return k;
}

const char *mark(bool fired) { return fired ? "*" : ""; }

// Appends to text at *used, cutting at the end of the buffer.
void append(char *text, size_t size, size_t *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void append(char *text, size_t size, size_t *used, const char *fmt, ...) {
  if (*used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text + *used, size - *used, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *used += static_cast<size_t>(n);
  if (*used >= size) *used = size - 1;
}

void dump(const char *m, const HeaderFields &h, const Marks &k, int32_t listId, char *text,
          size_t size) {
  size_t used = 0;
  text[0] = '\0';
  append(text, size, &used, "\n--------------Message listid # %d -------------",
         static_cast<int>(listId));
  append(text, size, &used, "\nMessage header for store file w/bad fields will NOT be stored.");
  append(text, size, &used, "\nMsgSig [0x%04X]%s, MsgType [%s]%s, TransType [%s]%s", h.sig,
         mark(k.sig), MessageTypeName(h.msgType, "UNKNOWN"), mark(k.msgType),
         TransactionTypeName(h.transType, kHeaderDumpLastTransType, "UNKNOWN"),
         mark(k.transType));
  append(text, size, &used,
         "\nMsgSize %lu%s Max %lu%s, TransNum %lu%s, TplSize %lu%s, Priority %lu%s",
         static_cast<unsigned long>(h.msgSize), mark(k.zeroSize),
         static_cast<unsigned long>(kSizeLimit), mark(k.sizeLimit),
         static_cast<unsigned long>(h.transNum), mark(k.transNum),
         static_cast<unsigned long>(h.tplSize), "", static_cast<unsigned long>(h.priority),
         mark(k.priority));
  char *end = TAVRO_DAL_ASCDUMP("Message destination node   ", m + TAVRO_OFF_MSGDEST, 32,
                                text + used, size - used);
  used = static_cast<size_t>(end - text);
  TAVRO_DAL_ASCDUMP("Message destination service", m + TAVRO_OFF_MSGDEST + TAVRO_NAME_LEN, 32,
                    text + used, size - used);
}

}  // namespace

void DumpStoreMessageHeader(const char *message, int32_t listId, char *text, size_t size) {
  if (text == nullptr || size == 0) return;
  HeaderFields h = readFields(message);
  dump(message, h, checkFields(h), listId, text, size);
}

int CheckStoreMessageHeader(const char *message, int32_t listId) {
  HeaderFields h = readFields(message);
  Marks k = checkFields(h);
  if (!k.rejects()) return 1;
  char text[kDumpSize];
  dump(message, h, k, listId, text, sizeof text);
  StatusBlock blk;
  TAVRO_SERVER_LOGMSG(gProcess.storeService, text, &blk);
  return 0;
}
