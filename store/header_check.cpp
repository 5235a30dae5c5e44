// The header check of a reply before it is stored, and the dump that goes
// to the log when a field is bad.
#include "store/header_check.h"
#include "store/header_check_testing.h"

#include <cstring>

#include "base/log_throttle.h"
#include "base/messaging.h"
#include "base/printable_name.h"
#include "base/process.h"
#include "base/store_log.h"
#include "base/text_block.h"
#include "base/vocabulary.h"
#include "platform/tavro/bytes.h"

namespace {

// The bound is inclusive: with the size check enabled, 307200 bytes gets the mark and 307199 does
// not.
constexpr uint32_t kSizeLimit = 307200;
constexpr size_t kDumpSize = 1024;

// The signature is a 16-bit field, widened here. tplSize is only shown in the dump; no check looks
// at it.
struct HeaderFields {
  uint32_t sig, msgType, transType, msgSize, transNum, tplSize, priority;
};

// One flag per check, so that a dump can star every bad value and not just the first one found.
struct Marks {
  bool sig, msgType, transType, zeroSize, sizeLimit, transNum, priority;
  // sizeLimit is not among the reasons to reject: an otherwise good header with a size of 400000
  // passes, and its star shows only when a dump is made.
  bool rejects() const { return sig || msgType || transType || zeroSize || transNum || priority; }
};

HeaderFields readFields(const char *m) {
  return HeaderFields{tavro::rd16(m + TAVRO_OFF_SIG),       tavro::rd32(m + TAVRO_OFF_MSGTYPE),
                      tavro::rd32(m + TAVRO_OFF_TRANSTYPE), tavro::rd32(m + TAVRO_OFF_SIZE),
                      tavro::rd32(m + TAVRO_OFF_TRANSNUM),  tavro::rd32(m + TAVRO_OFF_TPLSIZE),
                      tavro::rd32(m + TAVRO_OFF_PRIORITY)};
}

// The values are unsigned, so "below 1" means zero, and a negative number in the message reads as
// a huge one that fails the upper bound. Transaction type 41 and priority 9 pass; 42 and 10 are
// marked.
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

// Fills block in three steps that share the one buffer: the formatted lines, then the destination
// node, then the service, each starting where the one before ended.
void dump(const char *m, const HeaderFields &h, const Marks &k, int32_t listId, char *block,
          size_t size) {
  TextBlock text(block, size);
  text.Add("\n--------------Message listid # %d -------------", static_cast<int>(listId));
  text.Add("\nMessage header for store file w/bad fields will NOT be stored.");
  text.Add("\nMsgSig [0x%04X]%s, MsgType [%s]%s, TransType [%s]%s", h.sig, mark(k.sig),
           MessageTypeName(h.msgType, "UNKNOWN"), mark(k.msgType),
           TransactionTypeName(h.transType, kHeaderDumpLastTransType, "UNKNOWN"),
           mark(k.transType));
  // Two stars concern the size: the one after MsgSize means zero, the one after Max means at or
  // over the limit. TplSize has a fixed empty mark.
  text.Add("\nMsgSize %lu%s Max %lu%s, TransNum %lu%s, TplSize %lu%s, Priority %lu%s",
           static_cast<unsigned long>(h.msgSize), mark(k.zeroSize),
           static_cast<unsigned long>(kSizeLimit), mark(k.sizeLimit),
           static_cast<unsigned long>(h.transNum), mark(k.transNum),
           static_cast<unsigned long>(h.tplSize), "", static_cast<unsigned long>(h.priority),
           mark(k.priority));
  char *end = TAVRO_DAL_ASCDUMP("Message destination node   ", m + TAVRO_OFF_MSGDEST, 32,
                                text.end(), text.room());
  // The room left is counted from the start of block: if the node dump ended 700 bytes into a
  // 1024-byte block, 324 remain for the service.
  TAVRO_DAL_ASCDUMP("Message destination service", m + TAVRO_OFF_MSGDEST + TAVRO_NAME_LEN, 32,
                    end, size - static_cast<size_t>(end - block));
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
  // Good headers leave here, before any text is formatted.
  if (!k.rejects()) return 1;
  char text[kDumpSize];
  dump(message, h, k, listId, text, sizeof text);
  // The dump holds bytes taken from the message, so it is passed as an argument; as the format
  // itself, a percent sign in a name would be interpreted.
  LogStoreText("%s", text);
  return 0;
}

namespace {

// The result points into the message and is valid only as long as that buffer is.
const ServiceAddress *addressAt(const char *message, uint32_t offset) {
  return reinterpret_cast<const ServiceAddress *>(message + offset);
}

// Bounded because a full-length name has no terminator. Case counts: NODE1 and node1 are different
// nodes.
bool sameNode(const char *a, const char *b) { return std::strncmp(a, b, TAVRO_NAME_LEN) == 0; }

}  // namespace

int CheckMessageSource(const char *message) {
  uint32_t msgType = tavro::rd32(message + TAVRO_OFF_MSGTYPE);
  uint32_t transType = tavro::rd32(message + TAVRO_OFF_TRANSTYPE);
  const ServiceAddress *sender = addressAt(message, TAVRO_OFF_MSGSRC);
  const ServiceAddress *reqSrc = addressAt(message, TAVRO_OFF_REQSRC);
  if (msgType == TAVRO_MT_REQ && transType == TAVRO_TT_CANC) {
    // Only the node is compared, so another service on the same node may cancel the request.
    if (sameNode(sender->node, reqSrc->node)) return 1;
    LogRejectedText(sender,
                    "Cancel from node:%s service:%s ignored: it names the request source "
                    "node:%s service:%s of another node\n",
                    Printable(sender->node).s, Printable(sender->service).s,
                    Printable(reqSrc->node).s, Printable(reqSrc->service).s);
    return 0;
  }
  if (msgType == TAVRO_MT_REPLY && (transType == TAVRO_TT_GET || transType == TAVRO_TT_UNS)) {
    // Compares with the process's own DLGP address, which must be set before replies are checked.
    // The request source appears only in the log line.
    if (sameNode(sender->node, gProcess.dlgpAddress.node)) return 1;
    LogRejectedText(sender,
                    "Reply from node:%s service:%s ignored: replies come from the DLGP service "
                    "on node %s (it names the request source node:%s service:%s)\n",
                    Printable(sender->node).s, Printable(sender->service).s,
                    Printable(gProcess.dlgpAddress.node).s, Printable(reqSrc->node).s,
                    Printable(reqSrc->service).s);
    return 0;
  }
  return 1;
}
