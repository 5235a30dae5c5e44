// The list files: loading and saving the scan, unsol and store lists, in the
// layout of lists/list_file_format.h, and what a load keeps of each field.
// A save replaces the file whole: it writes a temporary file beside it,
// syncs it and renames it over the old one, all under the file lock, so a
// crash leaves the old file or the new one.
#include "lists/list_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "lists/file_access.h"
#include "lists/list_alloc.h"
#include "lists/list_change_log.h"
#include "lists/list_codes.h"
#include "lists/list_file_format.h"
#include "lists/list_index.h"
#include "lists/scan_list.h"
#include "lists/service_address.h"
#include "lists/store_file_name.h"
#include "base/printable_name.h"
#include "base/process.h"
#include "base/process_counters.h"
#include "base/store_log.h"
#include "queues/store_config.h"
#include "queues/stored_record.h"

namespace {

// Room for a path and its NUL. buildName and tempNameOf refuse a path that needs more instead of
// cutting it.
constexpr size_t kListNameSize = 1032;
constexpr int32_t kDiagId = 7079;

// The codes one save loads at each of its steps.
struct SaveCodes {
  // noName answers a null file name and emptyName an empty one. open also covers a file lock that
  // could not be taken and a list file that removeListFile could not open.
  int32_t noName, emptyName, open, header, entry, close;
};
constexpr SaveCodes kScanSave = {kErrScanSaveNoName, kErrScanSaveEmptyName, kErrScanSaveOpen,
                                 kErrScanSaveHeader, kErrScanSaveEntry, kErrScanSaveClose};
constexpr SaveCodes kUnsolSave = {kErrUnsolSaveNoName, kErrUnsolSaveEmptyName, kErrUnsolSaveOpen,
                                  kErrUnsolSaveHeader, kErrUnsolSaveEntry, kErrUnsolSaveClose};
constexpr SaveCodes kStoreSave = {kErrStoreSaveNoName, kErrStoreSaveEmptyName, kErrStoreSaveOpen,
                                  kErrStoreSaveHeader, kErrStoreSaveEntry, kErrStoreSaveClose};

void fail(int32_t code, StatusBlock *status) {
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, code, status);
}

// The format must hold one %s and no other conversion. The outcome of the logging goes to a spare
// block, so a save or load in progress keeps its own status. The 96 extra bytes take the words
// around the name.
void diag(const char *format, const char *fileName) {
  char line[kListNameSize + 96];
  snprintf(line, sizeof line, format, fileName);
  StatusBlock spare;
  TAVRO_DIAG_LOG("LOGIC", kDiagId, line, &spare);
}

// The format receives the width of the data directory field, the directory and the service, in
// that order. Gives null for a null address, a failed environment lookup or a path that does not
// fit; a load or save that is handed this null reports it under its no-name code.
const char *buildName(char *buf, const char *format, const ServiceAddress *dlgp) {
  if (dlgp == nullptr) return nullptr;
  // On the heap: a thread-local record would cost every ForwardThread its
  // size whether or not it ever builds a name.
  std::vector<char> record(TAVRO_ENV_SIZE);
  const char *env = record.data();
  if (TAVRO_CLIENT_ENVIRONMENT(record.data()) != 0) return nullptr;
  char service[TAVRO_NAME_LEN + 1];
  // The precision ends the read after TAVRO_NAME_LEN bytes, so a service that fills them needs no
  // NUL of its own.
  snprintf(service, sizeof service, "%.*s", TAVRO_NAME_LEN, dlgp->service);
  int n = snprintf(buf, kListNameSize, format, static_cast<int>(TAVRO_ENV_DATADIR_LEN),
                   env + TAVRO_ENV_DATADIR_OFF, service);
  // snprintf returns the length it wanted, so a path of 1031 characters passes and one of 1032 is
  // refused. A cut path would name a different file.
  if (n < 0 || static_cast<size_t>(n) >= kListNameSize) return nullptr;
  return buf;
}

// A short read counts as a failure even when the layer loaded no code for it, so a caller has to
// load its own code on false; otherwise a truncated file could end with an empty status.
bool readExact(int32_t fd, void *buf, int32_t size, StatusBlock *status) {
  return tavro_s_file_read(fd, buf, size, status) == size && !tavro_failed(status);
}

// As with readExact, a short write is a failure and the caller must load the code for it.
bool writeExact(int32_t fd, const void *buf, int32_t size, StatusBlock *status) {
  return tavro_s_file_write(fd, buf, size, status) == size && !tavro_failed(status);
}

// Opens a list file to load it. A missing file gives -1 with the status
// empty; another failure -1 with the layer's codes.
int32_t openForLoad(const char *fileName, StatusBlock *status) {
  int32_t fd = tavro_s_file_open(fileName, kFileReadOnly, status);
  // Clearing the block lets the caller tell the two cases of -1 apart with tavro_failed: a missing
  // file is no error for the scan and unsol lists, while the store load turns it into a code of
  // its own.
  if (fd < 0 && status->code[0] == kErrFileMissing) TAVRO_SERVER_INITBLK(status);
  return fd;
}

// Reads the header; false with headerCode, or tooManyCode for a count
// above the table.
bool readHeader(int32_t fd, uint32_t *signature, uint32_t *revision, int32_t *count,
                int32_t headerCode, int32_t tooManyCode, StatusBlock *status) {
  char raw[kListHeaderSize];
  if (!readExact(fd, raw, kListHeaderSize, status)) {
    fail(headerCode, status);
    return false;
  }
  ListFileHeader header = decodeListHeader(raw);
  *signature = header.signature;
  *revision = header.revision;
  // Compared while still unsigned: a count of 0xFFFFFFFF is refused here as too large, where a
  // cast made first would turn it into -1. After this test the count fits both int32_t and the
  // table.
  if (header.entries > kMaxListFileEntries) {
    fail(tooManyCode, status);
    return false;
  }
  *count = static_cast<int32_t>(header.entries);
  return true;
}

// Closes after a load; a failure is pushed under the list's close code.
void closeAfterLoad(int32_t fd, int32_t closeCode, StatusBlock *status) {
  // The close gets its own block so that it cannot disturb what the load reported. Its codes are
  // taken over when the load had no failure; after a failed load, the earlier codes stay and just
  // closeCode is added.
  StatusBlock closeStatus;
  tavro_s_file_close(fd, &closeStatus);
  if (!tavro_failed(&closeStatus)) return;
  // Copied byte for byte: an assignment here trips a false dangling-pointer
  // warning of GCC 12 at -O2.
  if (!tavro_failed(status)) std::memcpy(status, &closeStatus, sizeof closeStatus);
  fail(closeCode, status);
}

// Any value other than 1 becomes 0, so 2 and -1 both read as off. This keeps stray file values out
// of flags that are meant to hold 0 or 1.
int32_t zeroOrOne(int32_t v) { return v == 1 ? 1 : 0; }

// ---- Replacing a file whole ----------------------------------------

// The temporary file: the file's name with ".new~" before its last part, so
// it keeps the lock name and cannot be mistaken for a store file.
bool tempNameOf(const char *fileName, char *out) {
  const char *slash = strrchr(fileName, '/');
  // The directory part includes its slash: for "/data/TAVRO_SCAN_LIST.A" dirLen is 6 and the
  // result is "/data/.new~TAVRO_SCAN_LIST.A". Staying in the same directory lets the rename
  // replace the file in one step. A name without a slash gets the prefix at its front.
  size_t dirLen = slash != nullptr ? static_cast<size_t>(slash - fileName + 1) : 0;
  int n = snprintf(out, kListNameSize, "%.*s.new~%s", static_cast<int>(dirLen), fileName,
                   fileName + dirLen);
  return n > 0 && static_cast<size_t>(n) < kListNameSize;
}

// A list file of 15000 entries is some 45000 records and request copies:
// one write(2) each made a save of a full scan list cost tens of
// milliseconds of system time, paid once a batch. Records are gathered
// here and written kWriteChunk bytes at a time; the buffer is bounded, so
// a save costs at most that much memory more.
constexpr size_t kWriteChunk = 256 * 1024;

struct Replacement {
  char tempName[kListNameSize];
  int32_t fd;
  std::string pending;  // written but not yet handed to the file

  // False (the failure in status) when a chunk could not be written.
  bool write(const void *buf, size_t size, StatusBlock *status) {
    pending.append(static_cast<const char *>(buf), size);
    return pending.size() < kWriteChunk || flush(status);
  }
  bool flush(StatusBlock *status) {
    if (pending.empty()) return true;
    bool ok = writeExact(fd, pending.data(), static_cast<int32_t>(pending.size()), status);
    pending.clear();
    return ok;
  }
};

// Opens the temporary file (created empty) and writes the header.
bool beginReplace(const char *fileName, uint32_t signature, uint32_t revision, int32_t count,
                  const SaveCodes &codes, Replacement *r, StatusBlock *status) {
  // Set before the first return, because the saves test fd after a failure and abandonReplace
  // closes whatever is not negative.
  r->fd = -1;
  if (!tempNameOf(fileName, r->tempName)) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileNameTooLong, status);
    return false;
  }
  // Truncation matters when a crash left an older temporary file behind: if that one was longer,
  // its tail would otherwise follow the new records.
  r->fd = tavro_s_file_open(r->tempName, kFileReadWrite | kFileCreate | kFileTruncate, status);
  if (r->fd < 0) return false;  // the caller loads its open code
  char header[kListHeaderSize];
  encodeListHeader(ListFileHeader{signature, revision, static_cast<uint32_t>(count)}, header);
  // fd stays open on this failure. That tells the caller that the open itself worked, so it adds
  // no open code, and abandonReplace does the closing.
  if (!writeExact(r->fd, header, kListHeaderSize, status)) {
    fail(codes.header, status);
    return false;
  }
  return true;
}

// Syncs, closes and renames the temporary file over the list file.
void finishReplace(const char *fileName, const SaveCodes &codes, Replacement *r,
                   StatusBlock *status) {
  if (!r->flush(status)) {
    fail(codes.entry, status);
    return;
  }
  tavro_s_file_sync(r->fd, status);
  if (tavro_failed(status)) {
    fail(kErrListNotReplaced, status);
    return;
  }
  tavro_s_file_close(r->fd, status);
  r->fd = -1;
  if (tavro_failed(status)) {
    fail(codes.close, status);
    return;
  }
  tavro_s_file_rename(r->tempName, fileName, status);
  if (tavro_failed(status)) fail(kErrListNotReplaced, status);
  else CountListSave();
}

// After a failure: the old list file stays as it was.
void abandonReplace(Replacement *r) {
  // The clean-up reports into a spare block, so the status keeps the failure that caused it. The
  // deletion may find no file, for instance when the open failed, and that is ignored.
  StatusBlock spare;
  if (r->fd >= 0) tavro_s_file_close(r->fd, &spare);
  r->fd = -1;
  tavro_s_file_delete(r->tempName, &spare);
}

// None to write: the file goes, when there is one. Returns 1 when it was
// found (and deleted, or the deletion failed with the status loaded).
int removeListFile(const char *fileName, const SaveCodes &codes, bool storeLines,
                   StatusBlock *status) {
  // The open serves to find out whether the file exists. The caller must hold the file lock. An
  // open that fails for another reason also returns 0, but with the status loaded, and the caller
  // then logs a save instead of a removal.
  int32_t fd = tavro_s_file_open(fileName, kFileReadOnly, status);
  if (fd < 0) {
    if (status->code[0] == kErrFileMissing) {
      TAVRO_SERVER_INITBLK(status);
      return 0;
    }
    fail(codes.open, status);
    return 0;
  }
  if (storeLines) diag("Save store. No messages to save, marked delete file found %s\n", fileName);
  tavro_s_file_close(fd, status);
  if (tavro_failed(status)) {
    fail(codes.close, status);
    return 1;
  }
  tavro_s_file_delete(fileName, status);
  if (tavro_failed(status)) fail(kErrListDeleteFailed, status);
  return 1;
}

// Called before the file lock is taken, so a save that fails here has nothing to undo.
bool checkName(const char *fileName, const SaveCodes &codes, StatusBlock *status) {
  if (fileName == nullptr) {
    fail(codes.noName, status);
    return false;
  }
  if (fileName[0] == '\0') {
    fail(codes.emptyName, status);
    return false;
  }
  return true;
}

// ---- What a load keeps ----------------------------------------------------

void keepScanRecord(const char *record, int32_t noTagInfo, ScanListEntry *e) {
  // Decoding leaves the request pointer null. Until readScanEntry allocates the copy,
  // discardScanSlots can therefore free this slot without harm.
  decodeScanRecord(record, e);
  if (noTagInfo) e->reservedWord = 0;
  // Set whatever the record says, since being in the file is what makes the entry part of the
  // list; the saves write just the entries in use.
  e->inUse = 1;
  e->collaborative = zeroOrOne(e->collaborative);
}

void keepUnsolRecord(const char *record, UnsolListEntry *e) {
  decodeUnsolRecord(record, e);
  e->inUse = 1;
  e->collaborative = zeroOrOne(e->collaborative);
}

// False, with the slot untouched, when the destination gives no safe store
// file name. Of the rest, only the reserved word, the expiration time and
// the pause flags are taken from the file.
bool keepStoreRecord(const StoreListEntry &stored, StoreListEntry *e) {
  // The file name comes from the destination, and the name stored in the record is not used. It is
  // made before the first write to the slot, which is what leaves the slot untouched on false.
  const char *name = MakeStoreFileName(&stored.msgDest);
  if (name == nullptr) return false;
  e->msgDest = stored.msgDest;
  snprintf(e->FileName, sizeof e->FileName, "%s", name);
  // A handle and offset from the process that wrote the list mean nothing after a restart, so the
  // entry begins with no open file and at offset 0.
  e->FileHandle = -1;
  e->offset = 0;
  e->isComOk = 1;
  e->isAcked = 1;
  e->existsInList = 1;
  e->existsInDisk = 1;
  e->needToRetry = 0;
  // Start-up replaces these with the command-line limits before the
  // queues are made; the lookups leave their lines and cache.
  e->maxSize = GetClientMaxSize(&e->msgDest);
  e->maxPeriod = GetClientMaxPeriod(&e->msgDest);
  e->reservedWord = stored.reservedWord;
  e->expirationTime[0] = stored.expirationTime[0];
  e->expirationTime[1] = stored.expirationTime[1];
  // The pause flags survive a restart, so a paused destination comes back paused.
  e->isPaused = zeroOrOne(stored.isPaused);
  e->pauseRequested = zeroOrOne(stored.pauseRequested);
  return true;
}

// The record at slot `at` of the file names a destination that cannot make
// a store file name; the names may hold any byte, so they are escaped.
void logSkippedStoreRecord(int32_t at, const ServiceAddress &dest) {
  // Each name needs its own buffer, as both appear in the same log call. The slot logged is the
  // position in the file, which can be higher than the table slot once a record has been skipped.
  char node[kPrintableNameSize], service[kPrintableNameSize];
  LogStoreText("HV.77 Store task skipped store list slot %d (node:%s service:%s): the "
               "destination cannot make a store file name\n",
               static_cast<int>(at), PrintableName(dest.node, node),
               PrintableName(dest.service, service));
}

// A list written before dotted nodes were cut may name one delivered node
// twice ("HW.5826" and "HW"); a second entry would run a second
// ForwardThread on the same store queue.
void logSharedStoreRecord(int32_t at, const ServiceAddress &dest) {
  char node[kPrintableNameSize], service[kPrintableNameSize];
  LogStoreText("HV.77 Store task skipped store list slot %d (node:%s service:%s): an "
               "earlier slot has the same destination\n",
               static_cast<int>(at), PrintableName(dest.node, node),
               PrintableName(dest.service, service));
}

// ---- Scan list stages ---------------------------------------------------

// The stored request must be one whole GET request of the size recorded.
bool validRequest(char *request, uint32_t size) {
  // The caller has made sure that at least TAVRO_HDR_SIZE bytes are there to read. The size in the
  // request itself must equal the one in the scan record before the parser is let loose on the
  // buffer.
  if (TAVRO_SERVER_MSGSIZE(request) != size) return false;
  if (TAVRO_SERVER_TRANSTYPE(request) != TAVRO_TT_GET) return false;
  // The parser reports into a local block; the caller sees just true or false and loads its
  // bad-request code. The null arguments are results not wanted here.
  StatusBlock parse;
  TAVRO_SERVER_PARSE_GETREQ(request, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, &parse);
  return !tavro_failed(&parse);
}

bool readScanEntry(int32_t fd, int32_t noTagInfo, ScanListEntry *e, StatusBlock *status) {
  char record[kScanRecordSize];
  if (!readExact(fd, record, kScanRecordSize, status)) {
    fail(kErrScanLoadEntry, status);
    return false;
  }
  // The size from the record is checked before it is used. A value such as 0xFFFFFFFF would
  // otherwise ask for about 4 GiB, and one below TAVRO_HDR_SIZE would have validRequest read a
  // header that was not loaded.
  keepScanRecord(record, noTagInfo, e);
  // A stored request is no larger than the largest stored record.
  if (e->requestSize < TAVRO_HDR_SIZE || e->requestSize > kMaxStoredMessageSize) {
    fail(kErrScanLoadBadRequest, status);
    return false;
  }
  // The table entry owns this copy from here on. On the failures below it stays in the slot, and
  // discardScanSlots frees it.
  e->requestCopy = static_cast<char *>(listAlloc(e->requestSize));
  if (e->requestCopy == nullptr) {
    fail(kErrScanLoadRequestAlloc, status);
    return false;
  }
  if (!readExact(fd, e->requestCopy, static_cast<int32_t>(e->requestSize), status)) {
    fail(kErrScanLoadRequest, status);
    return false;
  }
  if (!validRequest(e->requestCopy, e->requestSize)) {
    fail(kErrScanLoadBadRequest, status);
    return false;
  }
  return true;
}

// Undoes slots 0..filled-1 of a load that failed.
void discardScanSlots(ScanListTable *table, ChangeFilterTable *filters, int32_t filled) {
  // The range includes the slot whose read failed, as that one may already hold a request copy.
  // table->count needs no undoing, because it is set only after all entries were read.
  for (int32_t i = 0; i < filled; i++) {
    ScanListEntry *e = &table->entries[i];
    std::free(e->requestCopy);
    e->requestCopy = nullptr;
    e->inUse = 0;
    clearChangeFilter(&filters->filters[i]);
  }
}

bool readFilter(int32_t fd, const ScanListEntry *e, ChangeFilter *f, StatusBlock *status) {
  char record[kFilterRecordSize];
  if (!readExact(fd, record, kFilterRecordSize, status)) {
    fail(kErrScanLoadFilter, status);
    return false;
  }
  // The stored firstReplyDone is not taken over; the filter starts with 0 below.
  int32_t tagCount = decodeFilterRecord(record).tagCount;
  if (tagCount < 0) {
    fail(kErrScanLoadFilterTagCount, status);
    return false;
  }
  clearChangeFilter(f);
  // No tags means an empty filter, and no deadbands follow its record in the file.
  if (tagCount == 0) return true;

  TavroTplItem *tpl = nullptr;
  int32_t requestTags = 0;
  StatusBlock parse;
  // The request, already loaded and checked, supplies the number of tags and the template. This is
  // why filters are read after the entries and need the entry beside them.
  TAVRO_SERVER_PARSE_GETREQ(e->requestCopy, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &requestTags, nullptr, &tpl, nullptr, nullptr, &parse);
  if (tavro_failed(&parse) || tpl == nullptr) {
    fail(kErrScanLoadFilterTemplate, status);
    return false;
  }
  // A filter may cover fewer tags than the request has, but not more. The test also bounds the
  // allocations and the read below, which are all sized from tagCount.
  if (tagCount > requestTags) {
    fail(kErrScanLoadFilterTagCount, status);
    return false;
  }
  // The template lies inside the request copy, so the bytes from it to the end of the request
  // limit how many items it can have. If 400 bytes remained and an item took 40, maxItems would be
  // 10.
  size_t tplOffset = static_cast<size_t>(reinterpret_cast<char *>(tpl) - e->requestCopy);
  uint32_t maxItems = static_cast<uint32_t>((e->requestSize - tplOffset) / TAVRO_TPL_ITEM_SIZE);
  uint32_t items = 0, recordSize = 0;
  TAVRO_DCONV_SIZE(tpl, maxItems, &items, &recordSize, &parse);
  if (tavro_failed(&parse)) {
    fail(kErrScanLoadFilterTemplateSize, status);
    return false;
  }
  size_t tags = static_cast<size_t>(tagCount);
  // Each tag has one deadband and three status words, so 10 tags take 30 words, or 120 bytes. The
  // last values need recordSize bytes, the size worked out from the template.
  f->deadbands = static_cast<TavroDeadband *>(listAlloc(tags * sizeof(TavroDeadband)));
  f->lastStatuses = static_cast<uint32_t *>(listAlloc(tags * 3 * sizeof(uint32_t)));
  f->lastValues = static_cast<char *>(listAlloc(recordSize));
  if (f->deadbands == nullptr || f->lastStatuses == nullptr || f->lastValues == nullptr) {
    clearChangeFilter(f);
    fail(kErrScanLoadFilterNoMemory, status);
    return false;
  }
  // The deadbands are read in one piece, 8 bytes a tag, and decoded from this buffer, because the
  // file's little-endian layout need not be that of the struct.
  char *raw = static_cast<char *>(listAlloc(tags * kDeadbandSize));
  if (raw == nullptr) {
    clearChangeFilter(f);
    fail(kErrScanLoadFilterNoMemory, status);
    return false;
  }
  bool ok = readExact(fd, raw, tagCount * static_cast<int32_t>(kDeadbandSize), status);
  if (ok) {
    for (size_t i = 0; i < tags; i++) f->deadbands[i] = decodeDeadband(raw + kDeadbandSize * i);
  }
  // Released before the result is looked at, so both outcomes free it.
  std::free(raw);
  if (!ok) {
    clearChangeFilter(f);
    fail(kErrScanLoadDeadbands, status);
    return false;
  }
  // tagCount is set last, once the arrays it describes are complete.
  f->tagCount = tagCount;
  // The file holds no last values or statuses, so there is nothing yet to compare a reply with,
  // and the filter has to begin as if none had been sent.
  f->firstReplyDone = 0;
  f->lastValuesSize = recordSize;
  return true;
}

bool writeFilter(Replacement *r, const ChangeFilter *f, StatusBlock *status) {
  char record[kFilterRecordSize];
  int32_t tagCount = f->tagCount > 0 ? f->tagCount : 0;
  encodeFilterRecord(FilterRecord{tagCount, f->firstReplyDone}, record);
  if (!r->write(record, kFilterRecordSize, status)) return false;
  for (int32_t i = 0; i < tagCount; i++) {
    char band[kDeadbandSize];
    encodeDeadband(f->deadbands != nullptr ? f->deadbands[i] : TavroDeadband{0, 0.0f}, band);
    if (!r->write(band, sizeof band, status)) return false;
  }
  return true;
}

// saveScanList applies this test three times: for the count in the header, for the records and for
// the filters. All three must choose the same entries, or filters would go to the wrong requests.
// An entry with a request shorter than its header is left out, because on load it would fail the
// whole list.
bool savedScanEntry(const ScanListEntry *e) {
  return e->inUse == 1 && e->requestCopy != nullptr && e->requestSize >= TAVRO_HDR_SIZE;
}

}  // namespace

// ---- File names ----------------------------------------------------------

const char *scanListFileName(const ServiceAddress *dlgp) {
  // The next call overwrites this buffer, so a caller that needs the name longer must copy it.
  static char buf[kListNameSize];
  return buildName(buf, "%.*sTAVRO_SCAN_LIST.%s", dlgp);
}

const char *unsolListFileName(const ServiceAddress *dlgp) {
  static char buf[kListNameSize];
  return buildName(buf, "%.*sTAVRO_UNSOL_LIST.%s", dlgp);
}

const char *storeListFileName(const ServiceAddress *dlgp) {
  // Forward threads save the store list too: a buffer per thread, on the
  // heap so that threads that never save pay nothing for it.
  thread_local std::unique_ptr<char[]> buf;
  // The returned name lasts until the same thread asks again or ends.
  if (!buf) buf = std::make_unique<char[]>(kListNameSize);
  return buildName(buf.get(), "%.*sTAVRO_STORE_LIST.%s", dlgp);
}

const char *longestListSaveName(const ServiceAddress *dlgp) {
  static char longest[kListNameSize];
  longest[0] = '\0';
  char temp[kListNameSize];
  for (const char *name :
       {scanListFileName(dlgp), unsolListFileName(dlgp), storeListFileName(dlgp)}) {
    if (name == nullptr || !tempNameOf(name, temp)) return nullptr;
    if (strlen(temp) > strlen(longest)) memcpy(longest, temp, strlen(temp) + 1);
  }
  return longest;
}

// ---- Loads ---------------------------------------------------------------

void loadScanList(ScanListTable *table, ChangeFilterTable *filters, const char *fileName,
                  int32_t noTagInfo, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (fileName == nullptr || fileName[0] == '\0') {
    fail(fileName == nullptr ? kErrScanLoadNoName : kErrScanLoadEmptyName, status);
    logScanListChange(table, -1, kListOpLoad, fileName, status);
    return;
  }
  int32_t fd = openForLoad(fileName, status);
  if (fd < 0) {
    if (tavro_failed(status)) fail(kErrScanLoadOpen, status);
    logScanListChange(table, -1, kListOpLoad, fileName, status);
    return;
  }
  uint32_t signature = 0, revision = 0;
  int32_t count = 0;
  bool ok = readHeader(fd, &signature, &revision, &count, kErrScanLoadHeader, kErrScanLoadTooMany,
                       status);
  if (ok && signature != kScanListSignature) {
    fail(kErrScanLoadSignature, status);
    ok = false;
  }
  if (ok && !knownScanRevision(revision)) {
    fail(kErrScanLoadRevision, status);
    ok = false;
  }
  int32_t filled = 0;
  while (ok && filled < count) {
    ok = readScanEntry(fd, noTagInfo, &table->entries[filled], status);
    filled++;
  }
  if (!ok) {
    discardScanSlots(table, filters, filled);
  } else {
    table->count = count;
    for (int32_t i = 0; i < count; i++) clearChangeFilter(&filters->filters[i]);
    for (int32_t i = 0; revision == kListRevisionFilters && i < count; i++)
      if (!readFilter(fd, &table->entries[i], &filters->filters[i], status)) break;
  }
  reindexScanList(table);
  logScanListChange(table, -1, kListOpLoad, fileName, status);
  closeAfterLoad(fd, kErrScanLoadClose, status);
}

void loadUnsolList(UnsolListTable *table, const char *fileName, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (fileName == nullptr || fileName[0] == '\0') {
    fail(fileName == nullptr ? kErrUnsolLoadNoName : kErrUnsolLoadEmptyName, status);
    logUnsolListChange(table, -1, kListOpLoad, fileName, status);
    return;
  }
  int32_t fd = openForLoad(fileName, status);
  if (fd < 0) {
    if (tavro_failed(status)) fail(kErrUnsolLoadOpen, status);
    logUnsolListChange(table, -1, kListOpLoad, fileName, status);
    return;
  }
  uint32_t signature = 0, revision = 0;  // read whatever they say
  int32_t count = 0;
  bool ok = readHeader(fd, &signature, &revision, &count, kErrUnsolLoadHeader, kErrUnsolLoadTooMany,
                       status);
  int32_t filled = 0;
  char record[kUnsolRecordSize];
  while (ok && filled < count) {
    ok = readExact(fd, record, kUnsolRecordSize, status);
    if (!ok) {
      fail(kErrUnsolLoadEntry, status);
      break;
    }
    keepUnsolRecord(record, &table->entries[filled++]);
  }
  if (ok)
    table->count = count;
  else
    for (int32_t i = 0; i < filled; i++) table->entries[i].inUse = 0;
  reindexUnsolList(table);
  logUnsolListChange(table, -1, kListOpLoad, fileName, status);
  closeAfterLoad(fd, kErrUnsolLoadClose, status);
}

void loadStoreList(StoreListTable *table, const char *fileName, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (fileName == nullptr || fileName[0] == '\0') {
    fail(fileName == nullptr ? kErrStoreLoadNoName : kErrStoreLoadEmptyName, status);
    logStoreListChange(table, -1, kListOpLoad, fileName, status);
    return;
  }
  diag("Load. Open READONLY scan file %s\n", fileName);
  int32_t fd = openForLoad(fileName, status);
  if (fd < 0) {
    fail(tavro_failed(status) ? kErrStoreLoadOpen : kErrNoStoreListFile, status);
    logStoreListChange(table, -1, kListOpLoad, fileName, status);
    return;
  }
  uint32_t signature = 0, revision = 0;  // read whatever they say
  int32_t count = 0;
  bool ok = readHeader(fd, &signature, &revision, &count, kErrStoreLoadHeader, kErrStoreLoadTooMany,
                       status);
  // A record whose destination can have no store queue is left out and
  // logged; the others fill the slots from 0 in the order of the file, so
  // one bad destination costs neither the rest of the list nor start-up.
  int32_t filled = 0;
  char record[kStoreRecordSize];
  std::unordered_set<std::string> held;  // the kept destinations' keys
  for (int32_t at = 0; ok && at < count; at++) {
    if (!readExact(fd, record, kStoreRecordSize, status)) {
      fail(kErrStoreLoadEntry, status);
      ok = false;
      break;
    }
    StoreListEntry stored;
    decodeStoreRecord(record, &stored);
    std::string key = storeListKey(&stored.msgDest);
    if (held.count(key) != 0) {
      logSharedStoreRecord(at, stored.msgDest);
    } else if (keepStoreRecord(stored, &table->entries[filled])) {
      held.insert(std::move(key));
      filled++;
    } else
      logSkippedStoreRecord(at, stored.msgDest);
  }
  if (ok)
    table->count = filled;
  else
    for (int32_t i = 0; i < filled; i++) table->entries[i].existsInList = 0;
  reindexStoreList(table);
  logStoreListChange(table, -1, kListOpLoad, fileName, status);
  closeAfterLoad(fd, kErrStoreLoadClose, status);
}

// ---- Saves ---------------------------------------------------------------

void saveScanList(ScanListTable *table, ChangeFilterTable *filters, const char *fileName,
                  StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!checkName(fileName, kScanSave, status)) {
    logScanListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  int32_t bound = SearchBound(table->count), toWrite = 0;
  for (int32_t i = 0; i < bound; i++) toWrite += savedScanEntry(&table->entries[i]) ? 1 : 0;

  tavro_s_file_lock(fileName, status);
  if (tavro_failed(status)) {
    fail(kScanSave.open, status);
    logScanListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  if (toWrite == 0) {
    int removed = removeListFile(fileName, kScanSave, false, status);
    tavro_s_file_unlock(fileName);
    if (removed) logScanListChange(table, -1, kListOpRemoveFile, fileName, status);
    else logScanListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  Replacement r;
  bool ok = beginReplace(fileName, kScanListSignature, kListRevisionFilters, toWrite, kScanSave,
                         &r, status);
  if (!ok && r.fd < 0) fail(kScanSave.open, status);
  char record[kScanRecordSize];
  for (int32_t i = 0; ok && i < bound; i++) {
    const ScanListEntry *e = &table->entries[i];
    if (!savedScanEntry(e)) continue;
    encodeScanRecord(*e, record);
    ok = r.write(record, kScanRecordSize, status) &&
         r.write(e->requestCopy, e->requestSize, status);
    if (!ok) fail(kScanSave.entry, status);
  }
  for (int32_t i = 0; ok && i < bound; i++) {
    if (!savedScanEntry(&table->entries[i])) continue;
    ok = writeFilter(&r, &filters->filters[i], status);
    if (!ok) fail(kScanSave.entry, status);
  }
  if (ok) finishReplace(fileName, kScanSave, &r, status);
  if (tavro_failed(status)) abandonReplace(&r);
  tavro_s_file_unlock(fileName);
  logScanListChange(table, -1, kListOpSave, fileName, status);
}

void saveUnsolList(UnsolListTable *table, const char *fileName, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!checkName(fileName, kUnsolSave, status)) {
    logUnsolListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  int32_t bound = SearchBound(table->count), toWrite = 0;
  for (int32_t i = 0; i < bound; i++) toWrite += table->entries[i].inUse == 1 ? 1 : 0;

  tavro_s_file_lock(fileName, status);
  if (tavro_failed(status)) {
    fail(kUnsolSave.open, status);
    logUnsolListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  if (toWrite == 0) {
    int removed = removeListFile(fileName, kUnsolSave, false, status);
    tavro_s_file_unlock(fileName);
    if (removed) logUnsolListChange(table, -1, kListOpRemoveFile, fileName, status);
    else logUnsolListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  Replacement r;
  bool ok = beginReplace(fileName, kUnsolListSignature, kListRevisionPlain, toWrite, kUnsolSave,
                         &r, status);
  if (!ok && r.fd < 0) fail(kUnsolSave.open, status);
  char record[kUnsolRecordSize];
  for (int32_t i = 0; ok && i < bound; i++) {
    if (table->entries[i].inUse != 1) continue;
    encodeUnsolRecord(table->entries[i], record);
    ok = r.write(record, kUnsolRecordSize, status);
    if (!ok) fail(kUnsolSave.entry, status);
  }
  if (ok) finishReplace(fileName, kUnsolSave, &r, status);
  if (tavro_failed(status)) abandonReplace(&r);
  tavro_s_file_unlock(fileName);
  logUnsolListChange(table, -1, kListOpSave, fileName, status);
}

void saveStoreList(StoreListTable *table, const char *fileName, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (!checkName(fileName, kStoreSave, status)) {
    logStoreListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  int32_t bound = SearchBound(table->count), toWrite = 0;
  for (int32_t i = 0; i < bound; i++) toWrite += table->entries[i].existsInList == 1 ? 1 : 0;

  tavro_s_file_lock(fileName, status);
  if (tavro_failed(status)) {
    fail(kStoreSave.open, status);
    logStoreListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  if (toWrite == 0) {
    diag("Save store. No messages to save. Open READONLY file %s\n", fileName);
    int removed = removeListFile(fileName, kStoreSave, true, status);
    tavro_s_file_unlock(fileName);
    if (removed) logStoreListChange(table, -1, kListOpRemoveFile, fileName, status);
    else logStoreListChange(table, -1, kListOpSave, fileName, status);
    return;
  }
  diag("Messages to save. Open READ|WRITE|CREATE file %s\n", fileName);
  Replacement r;
  bool ok = beginReplace(fileName, kStoreListSignature, kListRevisionPlain, toWrite, kStoreSave,
                         &r, status);
  if (!ok && r.fd < 0) {
    diag("Messages to save. Error in Open READ|WRITE|CREATE file %s\n", fileName);
    const char *app = TAVRO_USR_GetApplicationID();
    StatusBlock spare;
    TAVRO_SERVER_LOGBLK(app != nullptr ? app + TAVRO_NAME_LEN : "", status, &spare);
    fail(kStoreSave.open, status);
  }
  char record[kStoreRecordSize];
  for (int32_t i = 0; ok && i < bound; i++) {
    StoreListEntry *e = &table->entries[i];
    if (e->existsInList != 1) continue;
    e->isAcked = 1;
    encodeStoreRecord(*e, record);
    ok = r.write(record, kStoreRecordSize, status);
    if (!ok) fail(kStoreSave.entry, status);
  }
  if (ok) finishReplace(fileName, kStoreSave, &r, status);
  if (tavro_failed(status)) abandonReplace(&r);
  tavro_s_file_unlock(fileName);
  logStoreListChange(table, -1, kListOpSave, fileName, status);
}
