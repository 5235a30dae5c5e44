// The storing path of a reply: from the request lists to the store queues.
#include "store/store_reply.h"
#include "store/store_reply_testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log_throttle.h"
#include "base/printable_name.h"
#include "base/process_counters.h"
#include "base/process.h"
#include "base/store_log.h"
#include "base/text_block.h"
#include "store/collaborative_config.h"
#include "forward/destination_counters.h"
#include "forward/forward_codes.h"
#include "forward/forward_registry.h"
#include "lists/list_change_log.h"
#include "lists/list_codes.h"
#include "lists/list_files.h"
#include "lists/list_index.h"
#include "lists/list_tables.h"
#include "lists/reply_conversion.h"
#include "lists/scan_list.h"
#include "lists/service_address.h"
#include "lists/store_file_name.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "store/batch.h"
#include "store/header_check.h"
#include "store/store_codes.h"
#include "store/reply_buffer.h"
#include "queues/sf_queue_objects.h"
#include "queues/store_config.h"

namespace {

// The lines about dropped replies: one a minute per destination and
// reason, the next one saying how many were left out. Main thread only.
constexpr int32_t kDroppedLogPeriodMs = 60000;
SenderLogThrottle gDroppedLog{};

void fail(int32_t code, StatusBlock *status) { TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, code, status); }

// A name field of an address as a terminated string.
std::string nameOf(const char (&field)[TAVRO_NAME_LEN]) {
  return std::string(field, strnlen(field, TAVRO_NAME_LEN));
}

// The list id of a GET or UNS reply whose body parses and whose header may
// be stored; false otherwise.
bool readReplyListId(char *reply, uint32_t transType, int32_t *listId, StatusBlock *status) {
  if (reply == nullptr) return false;
  if (transType == TAVRO_TT_GET)
    TAVRO_SERVER_PARSE_GETREP(reply, nullptr, nullptr, nullptr, listId, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, status);
  else
    TAVRO_SERVER_PARSE_UNSREP(reply, nullptr, nullptr, nullptr, listId, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, status);
  if (tavro_failed(status)) return false;
  return CheckStoreMessageHeader(reply, *listId) == 1;
}

// Lookups below the count only: an empty list finds nothing. By the
// lists' indexes: the cost does not grow with the number of entries.
int32_t findScanSlot(int32_t listId, const ServiceAddress *reqSrc) {
  return findCountedScanEntry(&gScanList, listId, reqSrc);
}

int32_t findUnsolSlot(int32_t listId, const ServiceAddress *reqSrc) {
  return findCountedUnsolEntry(&gUnsolList, listId, reqSrc);
}

// What a matched entry says about the reply's destination.
struct Match {
  ServiceAddress replyDest;
  ServiceAddress client;
  int32_t collaborative;
};

// A polled declaration's reply cut down to its changes. *done: nothing to
// store (no change, or a failure already in status).
char *convertPolledReply(char *reply, int32_t slot, bool *done, StatusBlock *status) {
  ChangeFilter *f = &gChangeFilters.filters[slot];
  char *converted = nullptr;
  convertGetReplyToUnsol(&gProcess.storeAddress, reply, &f->firstReplyDone, f->tagCount,
                         f->deadbands, f->lastStatuses, f->lastValues, f->lastValuesSize,
                         &converted, status);
  bool noChange = status->code[0] == kErrNoTagChanged;
  LogLocatedReply(reply, slot, noChange ? 1 : 0);
  *done = true;
  if (noChange) {
    TAVRO_SERVER_INITBLK(status);
    return nullptr;
  }
  if (tavro_failed(status)) {
    fail(kErrReplyNotConverted, status);
    return nullptr;
  }
  *done = false;
  return converted;
}

// The node names the reply is stored for.
std::vector<std::string> destinationNodes(const Match &m, const CollaborativeConfig *config) {
  if (m.collaborative && config != nullptr && !config->nodeNames.empty())
    return config->nodeNames;
  return {nameOf(m.replyDest.node)};
}

// Makes the store list entry of a destination with its queue and thread,
// and notes the store list on the batch. -1 with status loaded on failure;
// the slot is then free again, so the next reply for the destination tries
// anew. The table is the main thread's alone; the new thread starts with
// its own copy of the entry.
int32_t addStoreListEntry(const ServiceAddress *dest, const ServiceAddress *client,
                          int32_t freeSlot, Batch &batch, StatusBlock *status) {
  const char *fileName = MakeStoreFileName(dest);
  if (fileName == nullptr || std::strlen(fileName) >= sizeof(StoreListEntry::FileName)) {
    fail(kErrBadDestinationName, status);
    return -1;
  }
  int32_t slot = freeSlot >= 0 ? freeSlot : gStoreList.count;
  if (slot < 0 || slot >= kListSlots) {
    fail(kErrStoreListFull, status);
    return -1;
  }
  StoreListEntry *e = &gStoreList.entries[slot];
  std::memset(e, 0, sizeof *e);
  std::snprintf(e->FileName, sizeof e->FileName, "%s", fileName);
  e->FileHandle = -1;
  e->offset = 0;
  // One entry, queue and thread per place the transport delivers to; the
  // stored copies still name the node as it was asked for.
  e->msgDest = *dest;
  cutNodeAtFirstDot(&e->msgDest);
  e->isComOk = 1;
  e->isAcked = 1;
  e->existsInList = 1;
  e->existsInDisk = 0;
  e->needToRetry = 0;
  e->maxSize = GetClientMaxSize(client);
  e->maxPeriod = GetClientMaxPeriod(client);
  e->maxPeriod = gProcess.maxTimeInQueue;
  e->maxSize = gProcess.maxQueueFileSize;

  ResetDestinationCounters(slot);
  CreateSFQueue(e->FileName, slot, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE,
                gProcess.maxQueueFileSize, "", "", "", status);
  if (tavro_failed(status)) {
    e->existsInList = 0;
    noteStoreListSlot(&gStoreList, slot);
    fail(kErrNewEntryQueue, status);
    return -1;
  }
  SpawnForwardThread(slot, *e, status);
  if (tavro_failed(status)) {
    e->existsInList = 0;
    noteStoreListSlot(&gStoreList, slot);
    fail(kErrForwardThreadNotStarted, status);
    return -1;
  }
  if (slot >= gStoreList.count) gStoreList.count = slot + 1;
  noteStoreListSlot(&gStoreList, slot);
  logStoreListChange(&gStoreList, slot, kListOpUpdate, nullptr, nullptr);
  batch.NoteStoreListChanged(status);
  if (tavro_failed(status)) {
    fail(kErrStoreListNotSaved, status);
    return -1;
  }
  return slot;
}

// The names are shown for the bytes they hold, so they reach the log escaped.
void logDropped(const ServiceAddress &dest, int32_t code, const StatusBlock *status) {
  uint32_t leftOut = 0;
  if (!KeyedLogDue(&gDroppedLog, &dest, code, kDroppedLogPeriodMs, &leftOut)) return;
  char node[kPrintableNameSize], service[kPrintableNameSize];
  PrintableName(dest.node, node);
  PrintableName(dest.service, service);
  if (code == kErrBadDestinationName) {
    LogStoreText("HV.77 Store task refused destination node:%s service:%s: the name "
                 "cannot make a store file name; its replies are dropped\n",
                 node, service);
  } else if (code == kErrStoreListFull) {
    LogStoreText("HV.77 Store task cannot add node:%s service:%s: all %d store list "
                 "slots are in use; its replies are dropped\n",
                 node, service, kListSlots);
  } else {
    LogStoreText("HV.77 Store task dropped a reply for node:%s service:%s\n", node, service);
    LogStoreBlock(status);
  }
  if (leftOut > 0)
    LogStoreText("HV.77 Store task dropped %u more replies for node:%s service:%s for the "
                 "same reason since its last line\n",
                 static_cast<unsigned>(leftOut), node, service);
}

// What the failure in status (if any) means for one destination: a drop
// is counted and logged, a reply left unstored counted for the slot.
StoreOutcome settle(const ServiceAddress &dest, int32_t slot, const StatusBlock *status) {
  int32_t code = 0;
  StoreOutcome outcome = ClassifyStoreFailure(status, &code);
  if (outcome == StoreOutcome::kDropped) {
    if (slot >= 0)
      CountDestination(slot, DestinationEvent::kDropped);
    else
      CountDroppedNoEntry();
    logDropped(dest, code, status);
  } else if (outcome == StoreOutcome::kLeftUnstored && slot >= 0) {
    CountDestination(slot, DestinationEvent::kRefused);
  }
  return outcome;
}

// Stores the reply in hand for one destination.
StoreOutcome storeForDestination(char *inHand, const ServiceAddress &dest,
                                 const ServiceAddress &client, Batch &batch,
                                 StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  int32_t freeSlot = -1;
  int32_t slot = findStoreListEntry(&gStoreList, &dest, &freeSlot);
  if (slot < 0) slot = addStoreListEntry(&dest, &client, freeSlot, batch, status);
  if (slot < 0) return settle(dest, -1, status);
  char nodeName[TAVRO_NAME_LEN + 1];
  std::snprintf(nodeName, sizeof nodeName, "%s", nameOf(dest.node).c_str());
  CollaborativeConfig::UpdateMessageHeader(inHand, nodeName);
  StoreSFMessageNow(slot, inHand, batch, status);
  batch.NoteWake(slot);
  return settle(dest, slot, status);
}

// Stores the reply in hand for every destination node, each that can take
// it: one destination that drops it, or is left without it, costs the
// others nothing. The outcome is the worst of theirs, status the failure
// behind it.
StoreOutcome storeForNodes(char *inHand, const Match &m, const CollaborativeConfig *config,
                           Batch &batch, StatusBlock *status) {
  StoreOutcome result = StoreOutcome::kStored;
  for (const std::string &node : destinationNodes(m, config)) {
    ServiceAddress dest = m.replyDest;
    std::memset(dest.node, 0, sizeof dest.node);
    std::memcpy(dest.node, node.data(), node.size() < TAVRO_NAME_LEN ? node.size() : TAVRO_NAME_LEN);
    StatusBlock own;
    StoreOutcome outcome = storeForDestination(inHand, dest, m.client, batch, &own);
    if (WorseOutcome(result, outcome) != result) {
      result = outcome;
      *status = own;
    }
  }
  return result;
}

}  // namespace

void ResetDroppedReplyLog() { ResetSenderLog(&gDroppedLog); }

StoreOutcome StoreReply(char *reply, int32_t noTagInfo, const CollaborativeConfig *config,
                        Batch &batch, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  uint32_t transType = reply != nullptr ? TAVRO_SERVER_TRANSTYPE(reply) : 0;
  bool isGet = transType == TAVRO_TT_GET;
  int32_t listId = 0;
  if (!readReplyListId(reply, transType, &listId, status)) {
    fail(isGet ? kErrGetReplyRejected : kErrUnsReplyRejected, status);
    return ClassifyStoreFailure(status, nullptr);
  }
  TAVRO_SERVER_INITBLK(status);

  const ServiceAddress *reqSrc = TAVRO_SERVER_REQSRC(reply);
  int32_t slot = isGet ? findScanSlot(listId, reqSrc) : findUnsolSlot(listId, reqSrc);
  if (slot < 0) {
    if (isGet)
      LogStoreText("Store Process error finding send reply in scan list; listid %d\n",
                   static_cast<int>(listId));
    fail(kErrNoMatchingEntry, status);
    return ClassifyStoreFailure(status, nullptr);
  }

  Match m;
  m.client = *reqSrc;
  char *converted = nullptr;
  char *inHand = reply;
  if (isGet) {
    const ScanListEntry &e = gScanList.entries[slot];
    m.replyDest = e.replyDest;
    m.collaborative = e.collaborative;
    if (e.frequency < 0) {
      bool done = false;
      converted = convertPolledReply(reply, slot, &done, status);
      if (done)
        return tavro_failed(status) ? ClassifyStoreFailure(status, nullptr)
                                    : StoreOutcome::kNothingToStore;
      inHand = converted;
    } else {
      LogLocatedReply(reply, slot, 0);
    }
  } else {
    const UnsolListEntry &e = gUnsolList.entries[slot];
    m.replyDest = e.declared;
    m.collaborative = e.collaborative;
    LogLocatedReply(reply, slot, 0);
  }

  char *tagless = nullptr;
  if (noTagInfo == 1) {
    makeDummyTagMessage(inHand, &tagless, status);
    if (tagless == nullptr || tavro_failed(status)) {
      fail(kErrTagNamesNotReplaced, status);
      if (converted) TAVRO_SERVER_FREEMSG(converted);
      return ClassifyStoreFailure(status, nullptr);
    }
    inHand = tagless;
  }
  StoreOutcome outcome = storeForNodes(inHand, m, config, batch, status);
  std::free(tagless);
  if (converted) TAVRO_SERVER_FREEMSG(converted);
  return outcome;
}

void LogLocatedReply(char *reply, int32_t slot, int32_t noChange) {
  if (TAVRO_DIAG_LOGSTATE() != 0 || reply == nullptr || slot < 0 || slot >= kListSlots) return;
  uint32_t transType = TAVRO_SERVER_TRANSTYPE(reply);
  if (transType != TAVRO_TT_GET && transType != TAVRO_TT_UNS) return;

  int32_t number, listId;
  const char *head;
  const ServiceAddress *src, *dest;
  bool scan = transType == TAVRO_TT_GET;
  double frequency = 0.0;
  if (scan) {
    const ScanListEntry &e = gScanList.entries[slot];
    if (e.frequency < 0 && noChange == 1) {
      number = 7064;
      head = "HV.77 Store task located GET->UNSOL reply in scan list but no value changes "
             "detected";
    } else if (e.frequency < 0) {
      number = 7065;
      head = "HV.77 Store task located GET->UNSOL reply in scan list. GET Message will be "
             "converted to UNSOL";
    } else {
      number = 7066;
      head = "HV.77 Store task located GET reply in scan list";
    }
    listId = e.listId;
    frequency = e.frequency / 10.0;
    src = &e.reqSource;
    dest = &e.replyDest;
  } else {
    const UnsolListEntry &e = gUnsolList.entries[slot];
    number = 7067;
    head = "HV.77 Store task located UNSOL reply in scan list";
    listId = e.listId;
    src = &e.reqSource;
    dest = &e.declared;
  }

  char block[2048];
  TextBlock text(block, sizeof block);
  text.Add("%s\n  Entry            = %d\n  Listid           = %d\n  transnum         = %lu", head,
           static_cast<int>(slot), static_cast<int>(listId),
           static_cast<unsigned long>(TAVRO_SERVER_TRANSNUM(reply)));
  if (scan) text.Add("\n  Frequency        = %f sec", frequency);
  text.Add("\n  Source node      = %-40s Service = %-40s"
           "\n  Destination node = %-40s Service = %-40s",
           Printable(src->node).s, Printable(src->service).s, Printable(dest->node).s,
           Printable(dest->service).s);
  StatusBlock blk;
  TAVRO_DIAG_LOG("LOGIC", number, text.text(), &blk);
}
