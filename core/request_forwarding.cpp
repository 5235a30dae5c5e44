// Passing requests on to the DLGP service.
#include "core/request_forwarding.h"

#include <cstdlib>
#include <cstring>

#include "core/main_loop.h"
#include "base/process.h"
#include "base/store_log.h"
#include "lists/list_tables.h"
#include "lists/scan_list.h"

namespace {

// Sends requests on to the DLGP service as heap copies, so that neither the received message nor
// the scan list's stored request is altered. GET requests and polled declarations start from the
// scan list entry, while other declarations and cancels start from the message and get new
// addresses here. Each path ends in sendToDlgp, which sets the source, sends, logs a failure and
// frees the copy. A copy is null when there is no message, when the size is below the header's, or
// when memory runs out.
char *copyMessage(const char *message, uint32_t size) {
  if (message == nullptr || size < TAVRO_HDR_SIZE) return nullptr;
  char *copy = static_cast<char *>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, message, size);
  return copy;
}

// Posts the copy (already addressed) as the store service and frees it.
// The main loop waits on no peer: a failure known at once is logged here,
// a refusal or no answer later by the library (TAVRO_SERVER_POST). Posts
// keep their order, so a cancel never overtakes the request it cancels.
void sendToDlgp(const char *kind, int32_t listId, char *copy) {
  if (copy == nullptr) {
    LogStoreText("Failed to pass the %s request for listid=%d on to service %s: no memory\n",
                 kind, static_cast<int>(listId), gProcess.dlgpService);
    return;
  }
  TAVRO_SERVER_SET_MSGSRC(copy, &gProcess.storeAddress);
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  TAVRO_SERVER_POST(gProcess.sendTimeout, copy, &blk);
  if (tavro_failed(&blk)) {
    LogStoreBlock(&blk);
    LogStoreText("Failed to pass the %s request for listid=%d on to service %s\n", kind,
                 static_cast<int>(listId), gProcess.dlgpService);
  }
  std::free(copy);
}

// GET requests and polled declarations share this path; kind only changes the log text.
void passScanEntryOn(const char *kind, char *request, int32_t listId) {
  StatusBlock blk;
  int32_t slot = findScanListEntry(&gScanList, listId, request, &blk);
  // The slot is tested first because a negative one must not index the entries.
  if (slot < 0 || gScanList.entries[slot].requestCopy == nullptr) {
    LogStoreText("No scan list entry to pass on for the %s request, listid=%d\n", kind,
                 static_cast<int>(listId));
    return;
  }
  const ScanListEntry &entry = gScanList.entries[slot];
  // The entry keeps its own request, so a copy is passed to the call that readdresses and frees
  // it.
  sendToDlgp(kind, listId, copyMessage(entry.requestCopy, entry.requestSize));
}

}  // namespace

void PassGetRequestOn(char *request, int32_t listId) { passScanEntryOn("GET", request, listId); }

void PassPolledDeclarationOn(char *request, int32_t listId) {
  passScanEntryOn("DECL", request, listId);
}

void PassDeclarationOn(char *request, int32_t listId, const TavroDeadband *deadbands,
                       int32_t tagCount) {
  uint32_t size = TAVRO_SERVER_MSGSIZE(request);
  // Stays -1 when there are no deadbands or the count is negative, which the range check below
  // refuses.
  int64_t at = -1;
  if (deadbands != nullptr && tagCount >= 0)
    at = reinterpret_cast<const char *>(deadbands) - request +
         static_cast<int64_t>(tagCount) * static_cast<int64_t>(sizeof(TavroDeadband));
  // The address must start after the header and end inside the message. With a size of 1000 and a
  // 64-byte address, offset 936 is the last one accepted. The 64-bit sums keep a large tag count
  // from overflowing.
  if (at < static_cast<int64_t>(TAVRO_HDR_SIZE) ||
      at + static_cast<int64_t>(sizeof(ServiceAddress)) > size) {
    LogStoreText("Failed to pass the DECL request for listid=%d on: no declared address\n",
                 static_cast<int>(listId));
    return;
  }
  char *copy = copyMessage(request, size);
  if (copy != nullptr) {
    // The offset was measured in the request and holds for the copy, which has the same layout.
    std::memcpy(copy + at, &gProcess.storeAddress, sizeof(ServiceAddress));
    TAVRO_SERVER_SET_MSGDEST(copy, &gProcess.dlgpAddress);
    TAVRO_SERVER_SET_REPDEST(copy, &gProcess.storeAddress);
  }
  sendToDlgp("DECL", listId, copy);
}

void PassCancelOn(char *request, int32_t listId) {
  char *copy = copyMessage(request, TAVRO_SERVER_MSGSIZE(request));
  // A null copy skips the addressing but still goes to sendToDlgp, which logs it.
  if (copy != nullptr) {
    TAVRO_SERVER_SET_MSGDEST(copy, &gProcess.dlgpAddress);
    TAVRO_SERVER_SET_REPDEST(copy, &gProcess.storeAddress);
  }
  sendToDlgp("CANC", listId, copy);
}
