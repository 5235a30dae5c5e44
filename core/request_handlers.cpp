// GET, DECL and CANC requests.
#include "core/request_handlers.h"

#include <cstdio>
#include <cstring>

#include "core/main_loop.h"
#include "base/log_throttle.h"
#include "base/printable_name.h"
#include "base/process.h"
#include "core/request_forwarding.h"
#include "base/store_log.h"
#include "lists/declarations.h"
#include "lists/list_codes.h"
#include "lists/list_files.h"
#include "lists/list_saves.h"
#include "lists/list_tables.h"
#include "lists/scan_list.h"
#include "lists/service_address.h"
#include "lists/store_file_name.h"
#include "lists/unsol_list.h"
#include "store/store_codes.h"

namespace {

// At most one line per sender a period (a flood of junk requests writes a
// few); true when it was written.
bool reject(const char *kind, char *request, const char *why) {
  const ServiceAddress *src = TAVRO_SERVER_MSGSRC(request);
  char node[kPrintableNameSize], service[kPrintableNameSize];
  return LogRejectedText(src, "Rejected %s request from node:%s service:%s: %s\n", kind,
                         PrintableName(src->node, node), PrintableName(src->service, service),
                         why);
}

// A parse that failed is the end of the request: a line and its block.
bool parseFailed(const char *kind, char *request, const StatusBlock *status) {
  if (!tavro_failed(status)) return false;
  if (reject(kind, request, "the request does not parse")) LogStoreBlock(status);
  return true;
}

// A request without tags is recorded and passed on like any other: a GET
// entry of no tags keeps no change filter, an unsol entry holds no tags,
// and a polled declaration or a cancel of no tags changes no scan list
// entry. Refused are only a tag count out of range and missing names.
bool tagListUsable(const char *kind, char *request, int32_t tagCount, const char *names) {
  if (tagCount < 0) {
    reject(kind, request, "a negative tag count");
    return false;
  }
  if (tagCount > kMaxRequestTags) {
    reject(kind, request, "too many tags");
    return false;
  }
  if (names == nullptr) {
    reject(kind, request, "no tag names");
    return false;
  }
  return true;
}

bool addressUsable(const ServiceAddress *a) {
  return a != nullptr && a->node[0] != '\0' && a->service[0] != '\0';
}

// A destination whose name fills its 32 bytes without an end is refused,
// never cut: cut, it would be another destination's queue. So is one that
// can make no store file name (a "/", "..", a control character): taken,
// every reply for it would fail and write its lines. One line limited per
// sender, at the request. True when it fits.
bool destinationFits(const char *kind, char *request, const char *what,
                     const ServiceAddress *dest) {
  const char *problem = !addressFits(dest)                ? "fills its 32 bytes without an end"
                        : MakeStoreFileName(dest) == nullptr ? "cannot make a store file name"
                                                             : nullptr;
  if (problem == nullptr) return true;
  char node[kPrintableNameSize], service[kPrintableNameSize], why[2 * kPrintableNameSize + 128];
  std::snprintf(why, sizeof why, "%d: the %s node:%s service:%s %s",
                static_cast<int>(kErrBadDestinationName), what, PrintableName(dest->node, node),
                PrintableName(dest->service, service), problem);
  reject(kind, request, why);
  return false;
}

int32_t collaborativeFlag(char *request) {
  char node[TAVRO_NAME_LEN + 1];
  return gLoop.collaborative.IsCollaborativeNode(RequestSourceNode(request, node)) ? 1 : 0;
}

// In a batch of messages the list is saved once, at its end, before any
// request of the batch is acknowledged (core/message_batch.h).
void noteScanListChange(Batch &batch) {
  StatusBlock blk;
  NoteScanListChanged(batch.lists(), &gProcess.dlgpAddress, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
}

void noteUnsolListChange(Batch &batch) {
  StatusBlock blk;
  NoteUnsolListChanged(batch.lists(), &gProcess.dlgpAddress, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
}

// The DLGP service on the node the request was addressed to.
void connectDlgp(char *request) {
  char node[TAVRO_NAME_LEN + 1] = {};
  std::memcpy(node, TAVRO_SERVER_MSGDEST(request)->node, TAVRO_NAME_LEN);
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  TAVRO_SERVER_CONNECT_SERVICE(node, gProcess.dlgpService, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
}

// A cancel from a collaborative node whose list was declared by another
// collaborative node goes to the local DLGP service under that node's name.
// True when the cancel was sent so.
bool redirectCollaborativeCancel(char *request, int32_t listId) {
  const ServiceAddress *reqSrc = TAVRO_SERVER_REQSRC(request);
  // The usual case, the sender's own declaration, by the list's index; the
  // search for another node's is left to the cancels that need it.
  if (findUnsolEntryOfSource(&gUnsolList, listId, reqSrc) >= 0) return false;
  int32_t bound = SearchBound(gUnsolList.count);
  int32_t remembered = -1;
  for (int32_t i = 0; i < bound; ++i) {
    const UnsolListEntry &e = gUnsolList.entries[i];
    if (!e.inUse || !sameListId(e.listId, listId)) continue;
    if (e.collaborative == 1) remembered = i;
  }
  if (remembered < 0) return false;
  char from[kPrintableNameSize], to[kPrintableNameSize];
  LogStoreText("Tavro Collaborative - TAVRO_TT_CANC: Changed %s to %s\n",
               PrintableName(TAVRO_SERVER_REQSRC(request)->node, from),
               PrintableName(gUnsolList.entries[remembered].reqSource.node, to));
  std::memcpy(request + TAVRO_OFF_REQSRC, gUnsolList.entries[remembered].reqSource.node,
              TAVRO_NAME_LEN);
  TAVRO_SERVER_SET_MSGDEST(request, &gProcess.dlgpAddress);
  // Posted, as every request passed on (core/request_forwarding.cpp).
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  TAVRO_SERVER_POST(gProcess.sendTimeout, request, &blk);
  if (tavro_failed(&blk)) LogStoreBlock(&blk);
  return true;
}

}  // namespace

void HandleGetRequest(char *request, Batch &batch) {
  StatusBlock status;
  TAVRO_SERVER_INITBLK(&status);
  int32_t fromScanner = 0, listId = 0, tagCount = 0, frequency = 0;
  TavroTplItem *dataTpl = nullptr;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_GETREQ(request, nullptr, nullptr, &listId, nullptr, nullptr, &tagCount,
                            &frequency, &dataTpl, nullptr, &names, &status);
  if (parseFailed("GET", request, &status)) return;
  const ServiceAddress *replyDest = TAVRO_SERVER_REPDEST(request);
  if (!addressUsable(replyDest)) {
    LogRejectedText(TAVRO_SERVER_MSGSRC(request),
                    "Invalid reply destination for this request, listid=%d\n",
                    static_cast<int>(listId));
    return;
  }
  if (!destinationFits("GET", request, "reply destination", replyDest)) return;
  if (sameServiceAddress(replyDest, &gProcess.scannerAddress)) fromScanner = 1;
  if (frequency <= 0) {
    const ServiceAddress *src = TAVRO_SERVER_MSGSRC(request);
    char node[kPrintableNameSize], service[kPrintableNameSize];
    LogRejectedText(src, "Unexpected GET request from node:%s service:%s frequency:%lld msec.\n",
                    PrintableName(src->node, node), PrintableName(src->service, service),
                    static_cast<long long>(frequency) * 100);
    return;
  }
  if (!tagListUsable("GET", request, tagCount, names)) return;
  addScanListEntry(&gScanList, &gChangeFilters, listId, frequency, &gProcess.dlgpAddress,
                   &gProcess.storeAddress, request, &fromScanner, gProcess.noTagInfo, tagCount,
                   nullptr, collaborativeFlag(request), &status);
  bool recorded = !tavro_failed(&status);
  if (recorded)
    noteScanListChange(batch);
  else
    LogStoreBlock(&status);
  connectDlgp(request);
  if (recorded) PassGetRequestOn(request, listId);
}

void HandleDeclareRequest(char *request, Batch &batch) {
  StatusBlock status;
  TAVRO_SERVER_INITBLK(&status);
  int32_t listId = 0, tagCount = 0, frequency = 0;
  TavroTplItem *dataTpl = nullptr;
  TavroDeadband *deadbands = nullptr;
  ServiceAddress declared;
  std::memset(&declared, 0, sizeof declared);
  char *names = nullptr;
  TAVRO_SERVER_PARSE_DECLREQ(request, nullptr, nullptr, &listId, nullptr, nullptr, &tagCount,
                             &frequency, &dataTpl, &deadbands, &declared, nullptr, &names,
                             &status);
  if (parseFailed("DECL", request, &status)) return;
  if (!tagListUsable("DECL", request, tagCount, names)) return;
  if (!addressUsable(&declared)) {
    LogRejectedText(TAVRO_SERVER_MSGSRC(request),
                    "Invalid declared address for this request, listid=%d\n",
                    static_cast<int>(listId));
    return;
  }
  if (!destinationFits("DECL", request, "declared address", &declared)) return;
  int32_t collaborative = collaborativeFlag(request);
  if (frequency >= 0) {
    addUnsolListEntry(&gUnsolList, listId, &gProcess.dlgpAddress, &declared, request,
                      collaborative, &status);
    bool recorded = !tavro_failed(&status);
    if (!recorded) LogStoreBlock(&status);
    noteUnsolListChange(batch);
    if (recorded) PassDeclarationOn(request, listId, deadbands, tagCount);
    return;
  }
  char *built = nullptr;
  updateScanList(request, &gScanList, &gChangeFilters, &gProcess.dlgpAddress,
                 &gProcess.storeAddress, gProcess.noTagInfo, &built, collaborative,
                 &status);
  if (tavro_failed(&status)) {
    LogStoreBlock(&status);
    return;
  }
  // A polled declaration of no tags builds no request and changes no entry:
  // there is nothing to save or to pass on.
  bool changed = built != nullptr;
  if (changed) noteScanListChange(batch);
  connectDlgp(request);
  if (changed) PassPolledDeclarationOn(request, listId);
}

void HandleCancelRequest(char *request, Batch &batch) {
  StatusBlock status;
  TAVRO_SERVER_INITBLK(&status);
  int32_t listId = 0, tagCount = 0;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_CANCREQ(request, nullptr, nullptr, &listId, nullptr, nullptr, &tagCount,
                             nullptr, &names, &status);
  if (parseFailed("CANC", request, &status)) return;
  if (!tagListUsable("CANC", request, tagCount, names)) return;
  int32_t collaborative = collaborativeFlag(request);
  bool sent = collaborative && redirectCollaborativeCancel(request, listId);
  char *built = nullptr;
  updateScanList(request, &gScanList, &gChangeFilters, &gProcess.dlgpAddress,
                 &gProcess.storeAddress, gProcess.noTagInfo, &built, collaborative,
                 &status);
  if (tavro_failed(&status)) {
    LogStoreBlock(&status);
    return;
  }
  noteScanListChange(batch);
  noteUnsolListChange(batch);
  if (!sent) PassCancelOn(request, listId);
}
