// The list change log: after each change, load or save of a list, one
// diagnostic record with a table of the list's entries, or the error.
#include "lists/list_change_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "base/text_block.h"
#include "lists/list_alloc.h"

namespace {

// The value picks the row of kTexts, so the enumerators and the rows must keep the same order:
// kScan is 0, kUnsol 1, kStore 2.
enum ListKind { kScan, kUnsol, kStore };

// The words and record numbers that differ between the lists, so that one set of helpers serves
// all three.
struct KindTexts {
  const char *listName;  // "scan list"
  const char *fileWord;  // "scan" in "Loading scan file"
  const char *errorList; // the list named in error records
  // Both number arrays are indexed by op - 1, in the order of ListOperation. A load is op 3 and
  // takes element 2: 7031 for a scan list that loaded, 7026 for one that failed.
  int32_t idOk[5];
  int32_t idError[5];
};

// The unsol list has no removal; its record number keeps the sequence.
const KindTexts kTexts[] = {
    {"scan list", "scan", "scan list", {7029, 7030, 7031, 7032, 7033},
     {7024, 7025, 7026, 7027, 7028}},
    {"unsol list", "unsol", "scan list", {7039, 7040, 7041, 7042, 7043},
     {7034, 7035, 7036, 7037, 7038}},
    {"store list", "store", "store list", {7049, 7050, 7051, 7052, 7053},
     {7044, 7045, 7046, 7047, 7048}},
};

// The widths here must match the format strings in logScanListChange: change one and the other has
// to follow. The first column has no heading; it holds a running number, and "Entry" is the slot
// in the table.
const char *kScanHeaders =
    "\n     Entry    Listid Frequency Type  Reply Destination              Requesting Source"
    "\n                     (sec)           Service/Node                   Service/Node"
    "\n---- -----    ------ --------- ----- ------------------------------ "
    "------------------------------";
// The scan table without its frequency and type columns. The formats in logUnsolListChange depend
// on these widths.
const char *kUnsolHeaders =
    "\n     Entry    Listid Reply Destination              Requesting Source"
    "\n                     Service/Node                   Service/Node"
    "\n---- -----    ------ ------------------------------ ------------------------------";
// File name comes last because it is printed at full length and may run past its dashes without
// pushing another column aside.
const char *kStoreHeaders =
    "\n     Entry    Destination                    File name"
    "\n              Service/Node"
    "\n---- -----    ------------------------------ ------------------------------";

// A record's text in a heap block of its own; a null block when memory
// was short.
struct Record {
  // Owned by the record from startRecord until finishRecord frees it; text writes into this same
  // memory and is of no use afterwards.
  char *block;
  TextBlock text;
};

// Decides whether this task records this change. A log state other than 0 means no record. The
// range test on op also keeps every later op - 1 index within the five-element arrays, so it must
// come before any of them is used.
bool wanted(ListKind kind, int32_t op) {
  if (TAVRO_DIAG_LOGSTATE() != 0 || op < kListOpUpdate || op > kListOpRemoveFile) return false;
  // Each list is logged only by the tasks named for it here; in any other task the call does
  // nothing.
  int32_t task = gProcess.taskIdentity;
  switch (kind) {
    case kScan: return task == kTaskScanner || task == kTaskStore;
    case kUnsol: return task == kTaskStore;
    case kStore: return task == kTaskStore || task == kTaskForward;
  }
  // Reached only with a kind outside the enum.
  return false;
}

// An unknown task gives an empty string, since a null pointer must not reach a %s.
const char *taskName() {
  const char *name = TaskName(gProcess.taskIdentity);
  return name ? name : "";
}

// Writes the error record in place of the table. The text is built in a heap block; when that
// block cannot be had, the same facts go to standard output, so a failure caused by short memory
// is still reported.
void writeError(ListKind kind, int32_t op, const char *fileName, const StatusBlock *status) {
  // The first two texts have no %s. The call below passes the file word all the same, and snprintf
  // ignores arguments its format does not use.
  static const char *kOpWords[] = {"Updating entry", "Removing entry", "Loading %s file",
                                   "Saving %s file", "Removing %s file"};
  const KindTexts &t = kTexts[kind];
  char opText[64];
  std::snprintf(opText, sizeof opText, kOpWords[op - 1], t.fileWord);
  // Starts as null so that the tests below leave the error text out when the formatter supplies
  // none.
  char *errText = nullptr;
  StatusBlock spare;
  TAVRO_ERR_FMTBLK("XXXX", status, &errText, &spare);

  char *buf = static_cast<char *>(listAlloc(2048));
  if (!buf) {
    std::printf("\nHV.77 %s task detected the following %s error while %s", taskName(),
                t.errorList, opText);
    if (fileName)
      std::printf(kind == kStore ? "\nUnsol list file name = %s\n" : "\nUnsol list file name = %s",
                  fileName);
    if (errText) std::printf("\n%s\n", errText);
    // Standard output may be buffered; the flush brings the message out now and not at some later
    // write.
    std::fflush(stdout);
    return;
  }
  TextBlock text(buf, 2048);
  text.Add("\nHV.77 %s task detected the following %s error while %s", taskName(), t.errorList,
           opText);
  if (fileName) text.Add("\nUnsol list file name = %s", fileName);
  if (errText) text.Add("\n%s", errText);
  StatusBlock blk;
  // A failed load of the store list, op 3, goes out as element 2 of its row, 7046.
  TAVRO_DIAG_LOG("LOGIC", t.idError[op - 1], buf, &blk);
  std::free(buf);
}

// Room for the first line and headers, two lines per entry and the file
// names, so the table is never cut.
size_t tableRoom(int32_t listed, const char *fileName, size_t extra) {
  // An entry's two lines take about 200 characters, as service and node names are cut at 30, so
  // 256 covers them. The 2 added rows pay for the first line and the headers. With 3 entries and a
  // list file name of 20 characters the room is 5 * 256 + 20 = 1300 bytes. Text printed at full
  // length must be counted in extra.
  return static_cast<size_t>(listed + 2) * 256 + (fileName ? std::strlen(fileName) : 0) + extra;
}

// Allocates the record and writes its first line. The caller adds headers and entries, then hands
// it to finishRecord, which frees it. On short memory the block comes back null and the caller
// must stop there.
Record startRecord(ListKind kind, int32_t slot, int32_t op, const char *fileName, size_t room) {
  static const char *kFirst[] = {"\nHV.77 %s task added/modified entry %d in %s",
                                 "\nHV.77 %s task removed entry %d in %s",
                                 "\nHV.77 %s task loaded %s from file %s",
                                 "\nHV.77 %s task saved %s to file %s",
                                 "\nHV.77 %s task removing %s file %s"};
  char *block = static_cast<char *>(listAlloc(room));
  Record record{block, TextBlock(block, room)};
  if (!block) return record;
  TextBlock &text = record.text;
  const char *list = kTexts[kind].listName;
  // Stands in for a missing name, as the load, save and remove-file lines always print one.
  const char *name = fileName ? fileName : "**********";
  switch (op) {
    case kListOpUpdate:
    // These two lines take the slot and then the list; the others take the list and then the file
    // name. The cases must keep to the argument order of their own format.
    case kListOpRemove: text.Add(kFirst[op - 1], taskName(), slot, list); break;
    case kListOpLoad: text.Add(kFirst[2], taskName(), list, name); break;
    case kListOpSave: text.Add(kFirst[3], taskName(), list, name); break;
    // Only kListOpRemoveFile arrives here, because wanted has turned away numbers outside 1 to 5.
    default: text.Add(kFirst[4], taskName(), list, name); break;
  }
  text.Add("\n");
  return record;
}

// Ends what startRecord began: logs the text under the success number for op and frees the block.
// The record must not be used again.
void finishRecord(ListKind kind, int32_t op, Record *record) {
  record->text.Add("\n");
  StatusBlock blk;
  TAVRO_DIAG_LOG("LOGIC", kTexts[kind].idOk[op - 1], record->block, &blk);
  std::free(record->block);
}

}  // namespace

// Writes either an error record or the whole table, never both. The table is walked twice, first
// to count the entries in use, because the block is sized before any text is added, and then to
// print them.
void logScanListChange(const ScanListTable *table, int32_t slot, int32_t op,
                       const char *fileName, const StatusBlock *status) {
  if (!table || !wanted(kScan, op)) return;
  if (tavro_failed(status)) return writeError(kScan, op, fileName, status);
  int32_t n = CountedBound(table->count), listed = 0;
  for (int32_t i = 0; i < n; ++i) listed += table->entries[i].inUse ? 1 : 0;
  Record record = startRecord(kScan, slot, op, fileName, tableRoom(listed, fileName, 0));
  // Without memory a successful change goes unrecorded; only errors have the fallback to standard
  // output.
  if (!record.block) return;
  TextBlock &text = record.text;
  text.Add("%s", kScanHeaders);
  int32_t ordinal = 0;
  for (int32_t i = 0; i < n; ++i) {
    const ScanListEntry &e = table->entries[i];
    if (!e.inUse) continue;
    // Frequency is held in tenths of a second, so 25 prints as 2.5; a negative one marks the entry
    // as UNSOL. The running number and the slot differ once there are gaps: entries in slots 0 and
    // 3 print as 1 0 and 2 3. The arrow marks the changed slot, and slot -1 marks none.
    text.Add("\n%4d %5d %2s %6d %9.1f %-5s %-30.30s %-30.30s", ++ordinal, i,
             i == slot ? "->" : "", e.listId, e.frequency / 10.0,
             e.frequency >= 0 ? "GET" : "UNSOL", e.replyDest.service, e.reqSource.service);
    text.Add("\n                                     %-30.30s %-30.30s", e.replyDest.node,
             e.reqSource.node);
  }
  finishRecord(kScan, op, &record);
}

// Works as logScanListChange does, with the declared address shown under the reply destination
// heading.
void logUnsolListChange(const UnsolListTable *table, int32_t slot, int32_t op,
                        const char *fileName, const StatusBlock *status) {
  if (!table || !wanted(kUnsol, op)) return;
  if (tavro_failed(status)) return writeError(kUnsol, op, fileName, status);
  int32_t n = CountedBound(table->count), listed = 0;
  for (int32_t i = 0; i < n; ++i) listed += table->entries[i].inUse ? 1 : 0;
  Record record = startRecord(kUnsol, slot, op, fileName, tableRoom(listed, fileName, 0));
  if (!record.block) return;
  TextBlock &text = record.text;
  text.Add("%s", kUnsolHeaders);
  int32_t ordinal = 0;
  for (int32_t i = 0; i < n; ++i) {
    const UnsolListEntry &e = table->entries[i];
    if (!e.inUse) continue;
    text.Add("\n%4d %5d %2s %6d %-30.30s %-30.30s", ++ordinal, i, i == slot ? "->" : "",
             e.listId, e.declared.service, e.reqSource.service);
    text.Add("\n                     %-30.30s %-30.30s", e.declared.node, e.reqSource.node);
  }
  finishRecord(kUnsol, op, &record);
}

// A removal must be logged before the caller clears existsInList. That test comes ahead of the
// status test, so a failed removal of an absent entry leaves no record either. The slot range is
// checked first, which keeps the index inside the table.
void logStoreListChange(const StoreListTable *table, int32_t slot, int32_t op,
                        const char *fileName, const StatusBlock *status) {
  if (!table || !wanted(kStore, op)) return;
  // A removal is recorded only while the entry is still there.
  if (op == kListOpRemove &&
      (slot < 0 || slot >= kListSlots || table->entries[slot].existsInList == 0))
    return;
  if (tavro_failed(status)) return writeError(kStore, op, fileName, status);
  int32_t n = CountedBound(table->count), listed = 0;
  // File names are printed whole, so their lengths are summed for the block. Two entries with
  // names of 40 and 60 characters and a list file name of 10 need 4 * 256 + 10 + 100 = 1134 bytes.
  size_t names = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (table->entries[i].existsInList == 0) continue;
    ++listed;
    names += strnlen(table->entries[i].FileName, sizeof table->entries[i].FileName);
  }
  Record record = startRecord(kStore, slot, op, fileName, tableRoom(listed, fileName, names));
  if (!record.block) return;
  TextBlock &text = record.text;
  text.Add("%s", kStoreHeaders);
  int32_t ordinal = 0;
  for (int32_t i = 0; i < n; ++i) {
    const StoreListEntry &e = table->entries[i];
    if (e.existsInList == 0) continue;
    // The length is bounded by the array and given to the format as precision, so a name that
    // fills its field without a terminator is not read past its end.
    int nameLen = static_cast<int>(strnlen(e.FileName, sizeof e.FileName));
    text.Add("\n%4d %5d %2s %-30.30s %-.*s", ++ordinal, i, i == slot ? "->" : "",
             e.msgDest.service, nameLen, e.FileName);
    text.Add("\n              %-30.30s", e.msgDest.node);
  }
  finishRecord(kStore, op, &record);
}
