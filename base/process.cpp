// The process-wide settings and the names derived from the DLGP service.
#include "base/process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/tavro/setting_table.h"

ProcessSettings gProcess;

namespace {

// A null source gives an empty name, and a long one is cut to fit with its terminator.
void copyName(char *dst, size_t size, const char *src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

// Zeroing first and copying at most size - 1 bytes keeps both fields terminated, with no stale
// bytes behind the names.
void setAddress(ServiceAddress *a, const char *node, const char *service) {
  std::memset(a, 0, sizeof *a);
  std::memcpy(a->node, node, strnlen(node, sizeof a->node - 1));
  std::memcpy(a->service, service, strnlen(service, sizeof a->service - 1));
}

}  // namespace

void SetDefaultProcessSettings(const char *dlgp, const char *node) {
  std::memset(&gProcess, 0, sizeof gProcess);
  copyName(gProcess.dlgpService, sizeof gProcess.dlgpService, dlgp);
  // A long DLGP name drops its first three characters, so 13 to 15
  // characters give a base of 10 to 12 and the derived names stay short.
  size_t len = std::strlen(gProcess.dlgpService);
  const char *base = len <= 12 ? gProcess.dlgpService : gProcess.dlgpService + 3;
  std::snprintf(gProcess.baseName, sizeof gProcess.baseName, "%.12s", base);
  std::snprintf(gProcess.storeService, sizeof gProcess.storeService, "%s_ST", gProcess.baseName);
  std::snprintf(gProcess.forwardService, sizeof gProcess.forwardService, "%s_FW",
                gProcess.baseName);
  std::snprintf(gProcess.scannerService, sizeof gProcess.scannerService, "%s_SC",
                gProcess.baseName);
  copyName(gProcess.localNode, sizeof gProcess.localNode, node);
  gProcess.sendTimeout = 30;
  gProcess.startTime = tavro_now();
  gProcess.noTagInfo = 0;
  gProcess.maxTimeInQueue = 72;
  gProcess.maxQueueFileSize = 0;
  gProcess.forwardWindow = static_cast<int32_t>(
      tavro::settings::forward_window());
  gProcess.taskIdentity = kTaskStore;
  setAddress(&gProcess.storeAddress, gProcess.localNode, gProcess.storeService);
  setAddress(&gProcess.forwardAddress, gProcess.localNode, gProcess.forwardService);
  setAddress(&gProcess.scannerAddress, gProcess.localNode, gProcess.scannerService);
  setAddress(&gProcess.dlgpAddress, gProcess.localNode, gProcess.dlgpService);
}

const char *TaskName(int32_t taskIdentity) {
  switch (taskIdentity) {
    case kTaskScanner: return "Scanner";
    case kTaskStore: return "Store";
    case kTaskForward: return "Forward";
    default: return nullptr;
  }
}
