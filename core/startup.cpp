// Start-up, in order: command line, registration with the messaging
// library, the device, the addresses, the lists, the collaborative
// configuration and the connections to the scanner and DLGP services.
#include "core/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/code_texts.h"
#include "core/command_line.h"
#include "core/main_loop.h"
#include "core/service_manager.h"
#include "core/signals.h"
#include "base/process.h"
#include "base/store_log.h"
#include "lists/file_access.h"
#include "lists/list_codes.h"
#include "lists/list_files.h"
#include "lists/list_tables.h"
#include "lists/older_store_queues.h"
#include "lists/scan_list.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "forward/forward_registry.h"
#include "forward/forward_thread.h"
#include "forward/presence_wake.h"
#include "monitor/monitor_server.h"
#include "store/reply_buffer.h"
#include "queues/sf_queue_objects.h"
#include "queues/store_config.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/build_info.h"

namespace {

constexpr int kContinue = -1;

int consoleError(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 1;
}

int registrationFailed(const StatusBlock *blk) {
  for (int i = 0; i < TAVRO_BLK_SLOTS && blk->code[i] != -1; ++i)
    std::printf("\nfacility=%ld  error=%ld", static_cast<long>(blk->facility[i]),
                static_cast<long>(blk->code[i]));
  std::printf("\nFailed to initialize TAVRO, Exiting\n");
  std::fflush(stdout);
  return 1;
}

// A list save writes a temporary name longer than the list file name that
// a load opens: a data directory that fits the one but not the other would
// start, load and then fail every save, losing the requests at the next
// restart. Such a directory is refused before anything is registered or
// loaded. kContinue, or the exit status.
int checkWrittenNames() {
  const char *longest = longestListSaveName(&gProcess.dlgpAddress);
  if (longest == nullptr)
    return consoleError("\nError: the data directory does not make list file names");
  size_t length = std::strlen(longest);
  if (length <= kFileNameMaxLength) return kContinue;
  const char *slash = std::strrchr(longest, '/');
  size_t dir = slash != nullptr ? static_cast<size_t>(slash - longest + 1) : 0;
  char text[2200];
  std::snprintf(text, sizeof text,
                "\nError: data directory too long: the list saves write %s (%zu characters, at "
                "most %zu); the data directory has %zu characters, at most %zu would do",
                longest, length, kFileNameMaxLength, dir, dir - (length - kFileNameMaxLength));
  return consoleError(text);
}

void findDevice() {
  StatusBlock *main = &gLoop.mainBlock;
  TAVRO_DIAG_SETAPP("HV77SF", &gLoop.diagBlock);
  TAVRO_SERVER_GETDEVICE(gProcess.dlgpService, gLoop.device, main);
  if (tavro_failed(main)) {
    std::snprintf(gLoop.device, sizeof gLoop.device, "**********");
    if (TAVRO_DIAG_LOGSTATE() == 0) LogMainBlock();
    TAVRO_SERVER_INITBLK(main);
    return;
  }
  TAVRO_DIAG_SETDEVICE(gLoop.device, &gLoop.diagBlock);
}

// The local node that the registration wrote goes into every address.
void completeAddresses() {
  std::memcpy(gProcess.localNode, gProcess.storeAddress.node, TAVRO_NAME_LEN);
  gProcess.localNode[TAVRO_NAME_LEN - 1] = '\0';
  for (ServiceAddress *a : {&gProcess.forwardAddress, &gProcess.dlgpAddress,
                            &gProcess.scannerAddress})
    std::memcpy(a->node, gProcess.localNode, TAVRO_NAME_LEN);
}

// The three lists from their files; false when start-up must end.
bool loadLists() {
  StatusBlock *main = &gLoop.mainBlock;
  clearScanList(&gScanList, &gChangeFilters);
  clearUnsolList(&gUnsolList);
  clearStoreList(&gStoreList);
  ClearReplyBuffers();
  loadScanList(&gScanList, &gChangeFilters, scanListFileName(&gProcess.dlgpAddress),
               gProcess.noTagInfo, main);
  if (tavro_failed(main)) return LogMainBlock(), false;
  loadUnsolList(&gUnsolList, unsolListFileName(&gProcess.dlgpAddress), main);
  if (tavro_failed(main)) return LogMainBlock(), false;
  loadStoreList(&gStoreList, storeListFileName(&gProcess.dlgpAddress), main);
  if (main->code[0] == kErrNoStoreListFile) {
    TAVRO_SERVER_INITBLK(main);
  } else if (tavro_failed(main)) {
    LogMainBlock();
    return false;
  }
  return true;
}

// Every store list entry gets the command-line limits, its store queue and
// its ForwardThread; false when start-up must end. *started counts them.
bool startForwarding(int32_t *started) {
  StatusBlock *main = &gLoop.mainBlock;
  int32_t bound = SearchBound(gStoreList.count);
  for (int32_t i = 0; i < bound; ++i) {
    StoreListEntry &entry = gStoreList.entries[i];
    if (entry.existsInList != 1) continue;
    entry.maxPeriod = gProcess.maxTimeInQueue;
    entry.maxSize = gProcess.maxQueueFileSize;
    CreateSFQueue(entry.FileName, i, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE,
                  gProcess.maxQueueFileSize, "", "", "", main);
    if (tavro_failed(main)) {
      LogStoreText("Failed to create queue object for *%s*", entry.FileName);
      return false;
    }
    SpawnForwardThread(i, entry, main);
    if (tavro_failed(main)) {
      LogStoreText("Failed to create forward thread for *%s*", entry.FileName);
      return false;
    }
    ++*started;
  }
  return true;
}

// The monitoring endpoint is for watching: a port it cannot have is logged
// with its code, and storing and forwarding go on without it.
void startMonitor() {
  StatusBlock status;
  StartMonitorFromSettings(&status);
  if (tavro_failed(&status)) LogStoreBlock(&status);
}

void connectService(const char *service) {
  TAVRO_SERVER_CONNECT_SERVICE(gProcess.localNode, service, &gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) LogMainBlock();
}

}  // namespace

int RunStartup(int argc, char **argv) {
  RegisterStoreProcessCodeTexts();
  ResetMainLoopState();
  std::vector<std::string> upper = UpperCaseArguments(argc, argv);
  std::vector<std::string> given(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (upper.empty()) return consoleError("\nError: DLGP service name has not been specified");
  if (IsHelpRequest(upper[0])) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (IsVersionRequest(upper[0])) {
    std::printf("%s\n", TavroVersionLine("store_process").c_str());
    return 0;
  }
  std::string options = OptionsText(upper);
  if (std::find(upper.begin(), upper.end(), "INFINITE") != upper.end()) HoldUntilReleased();
  if (gStopSignal != 0) return 0;
  std::string error = CommandLineError(upper);
  if (!error.empty()) return consoleError(error);
  SetDefaultProcessSettings(upper[0].c_str(), "");
  ReadOptions(upper, given, &gProcess);
  for (const std::string &line : tavro::CheckSettings()) LogStoreText("%s\n", line.c_str());
  if (int status = checkWrittenNames(); status != kContinue) return status;

  InitSFQueues(&gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) return LogMainBlock(), 0;
  InitForwardRegistry();

  TAVRO_SERVER_INIT(4, gProcess.storeService, &gProcess.storeAddress, &gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) return registrationFailed(&gLoop.mainBlock);
  // A message is acknowledged once the batch it came in is durable
  // (core/message_batch.h).
  TAVRO_SERVER_DEFER_ACK(1, &gLoop.mainBlock);
  if (tavro_failed(&gLoop.mainBlock)) return registrationFailed(&gLoop.mainBlock);
  findDevice();
  if (TAVRO_DIAG_LOGSTATE() == 0) LogStoreText("Started%s\n", options.c_str());
  AcceptConnections();
  completeAddresses();
  SetStoreConfigDlgpAddress(&gProcess.dlgpAddress);

  if (!loadLists()) return 0;
  // Before any queue is opened: an upgrade keeps the queues an older
  // version made for dotted nodes.
  AdoptOlderStoreQueues(&gStoreList);
  if (TAVRO_DIAG_LOGSTATE() == 0)
    LogStoreText("Tavro Store Process for DLGP service '%s' started.\nCommand line: Path[%s], "
                 "NOTAGINFO[%s], Timeout[%d] sec\n",
                 gProcess.dlgpService, gProcess.directory,
                 gProcess.noTagInfo ? "Enabled" : "Disabled",
                 static_cast<int>(gProcess.sendTimeout / 10));
  gLoop.collaborative.Load();

  int32_t destinations = 0;
  SetForwardRetryDelayMs(static_cast<int32_t>(tavro::settings::forward_retry_ms()));
  if (!startForwarding(&destinations)) return 0;
  // A client that comes back announces it: its ForwardThread retries at
  // once, where the retry pause alone would keep it waiting up to a second.
  ListenForPresence();
  startMonitor();

  connectService(gProcess.scannerService);
  connectService(gProcess.dlgpService);
  // Pings were answered from the registration on: the name check of a
  // second process started under the same name rests on them, and what a
  // client sends before this point waits in the receive queue.
  ReportReady(destinations);
  return kContinue;
}
