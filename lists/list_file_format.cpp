// The byte layout of the list files: headers, scan, filter, unsol and store
// records, each encoder beside its decoder.
#include "lists/list_file_format.h"

#include <cstring>

#include "platform/tavro/bytes.h"

using tavro::rd32;
using tavro::wr32;

namespace {

// Header.
constexpr size_t kHeaderSignature = 0, kHeaderRevision = 4, kHeaderEntries = 8;

// Scan record (144 and 148 are the request and reserved pointer slots).
constexpr size_t kScanListId = 0, kScanFrequency = 4, kScanWord1 = 8, kScanWord2 = 12,
                 kScanReplyDest = 16, kScanReqSource = 80, kScanRequestSize = 152,
                 kScanReservedWord = 156, kScanInUse = 160, kScanCollaborative = 164;
// These checks tie the hand-written offsets to the sizes in the header. Here 16 + 64 = 80, so each
// address has 64 bytes and the second starts right after the first.
static_assert(kScanReplyDest + kListAddressSize == kScanReqSource);
// The last field ends the record: 164 + 4 = 168 bytes. A field added at the end needs a new record
// size, which changes the layout of the files.
static_assert(kScanCollaborative + 4 == kScanRecordSize);

// Filter record (8, 12 and 16 are pointer slots).
constexpr size_t kFilterTagCount = 0, kFilterFirstReplyDone = 4;

// Deadband.
constexpr size_t kDeadbandKind = 0, kDeadbandValue = 4;

// Unsol record.
constexpr size_t kUnsolListId = 0, kUnsolDeclared = 4, kUnsolReqSource = 68, kUnsolInUse = 132,
                 kUnsolCollaborative = 136;
static_assert(kUnsolDeclared + kListAddressSize == kUnsolReqSource);
// The fields of this record follow one another without a gap, 68 + 64 = 132 here, which is why its
// encoder can do without clearing the buffer.
static_assert(kUnsolReqSource + kListAddressSize == kUnsolInUse);
static_assert(kUnsolCollaborative + 4 == kUnsolRecordSize);

// Store record.
constexpr size_t kStoreFileName = 0, kStoreFileHandle = 1028, kStoreOffset = 1032,
                 kStoreMsgDest = 1040, kStoreIsComOk = 1104, kStoreIsAcked = 1108,
                 kStoreExistsInList = 1112, kStoreExistsInDisk = 1116,
                 kStoreNeedToRetry = 1120, kStoreMaxSize = 1124, kStoreMaxPeriod = 1128,
                 kStoreReservedWord = 1132, kStoreExpiration = 1136, kStoreIsPaused = 1144,
                 kStorePauseRequested = 1148;
// The name field fills bytes 0 to 1027, and the file handle follows at 1028.
static_assert(kStoreFileName + kStoreFileNameSize == kStoreFileHandle);
static_assert(kStoreMsgDest + kListAddressSize == kStoreIsComOk);
static_assert(kStorePauseRequested + 4 == kStoreRecordSize);

// Signed fields pass through the unsigned readers and writers with their bits unchanged, so -1 is
// stored as 0xFFFFFFFF and comes back as -1.
int32_t i32(const char *p) { return static_cast<int32_t>(rd32(p)); }
void wi32(char *p, int32_t v) { wr32(p, static_cast<uint32_t>(v)); }

// Copies the structure as it lies in memory, so its layout is part of the file format. The offsets
// leave 64 bytes for each address; a larger ServiceAddress would run into the next field.
void putAddress(char *at, const ServiceAddress &a) { std::memcpy(at, &a, sizeof a); }
void getAddress(const char *at, ServiceAddress *a) { std::memcpy(a, at, sizeof *a); }

}  // namespace

void encodeListHeader(const ListFileHeader &h, char out[kListHeaderSize]) {
  wr32(out + kHeaderSignature, h.signature);
  wr32(out + kHeaderRevision, h.revision);
  wr32(out + kHeaderEntries, h.entries);
}

// Returns the three words as they were read. Signature, revision and entry count are not judged
// here, so the caller has to check them before relying on the count.
ListFileHeader decodeListHeader(const char in[kListHeaderSize]) {
  return ListFileHeader{rd32(in + kHeaderSignature), rd32(in + kHeaderRevision),
                        rd32(in + kHeaderEntries)};
}

void encodeScanRecord(const ScanListEntry &e, char out[kScanRecordSize]) {
  // The pointer slots at 144 and 148 are not written below. Clearing the record first puts zeros
  // there instead of whatever the buffer held, so equal entries give equal bytes.
  std::memset(out, 0, kScanRecordSize);
  wi32(out + kScanListId, e.listId);
  wi32(out + kScanFrequency, e.frequency);
  wr32(out + kScanWord1, e.scanWord1);
  wr32(out + kScanWord2, e.scanWord2);
  putAddress(out + kScanReplyDest, e.replyDest);
  putAddress(out + kScanReqSource, e.reqSource);
  wr32(out + kScanRequestSize, e.requestSize);
  wr32(out + kScanReservedWord, e.reservedWord);
  wi32(out + kScanInUse, e.inUse);
  wi32(out + kScanCollaborative, e.collaborative);
}

// Sets every field that the encoder writes, and the two pointers, which have no meaning in a file.
void decodeScanRecord(const char in[kScanRecordSize], ScanListEntry *e) {
  e->listId = i32(in + kScanListId);
  e->frequency = i32(in + kScanFrequency);
  e->scanWord1 = rd32(in + kScanWord1);
  e->scanWord2 = rd32(in + kScanWord2);
  getAddress(in + kScanReplyDest, &e->replyDest);
  getAddress(in + kScanReqSource, &e->reqSource);
  // A pointer from an earlier use of the entry must not survive. Whatever it owned has to be
  // released before this call, because the address is lost here. requestSize is still filled in,
  // so until the caller attaches a request the entry has a size but no request.
  e->requestCopy = nullptr;
  e->reserved = nullptr;
  e->requestSize = rd32(in + kScanRequestSize);
  e->reservedWord = rd32(in + kScanReservedWord);
  e->inUse = i32(in + kScanInUse);
  e->collaborative = i32(in + kScanCollaborative);
}

void encodeFilterRecord(const FilterRecord &f, char out[kFilterRecordSize]) {
  // Zeros the pointer slots at 8, 12 and 16, which get no value below.
  std::memset(out, 0, kFilterRecordSize);
  wi32(out + kFilterTagCount, f.tagCount);
  wi32(out + kFilterFirstReplyDone, f.firstReplyDone);
}

// Gives back only the tag count and the first-reply flag; the count is passed on unchecked.
FilterRecord decodeFilterRecord(const char in[kFilterRecordSize]) {
  return FilterRecord{i32(in + kFilterTagCount), i32(in + kFilterFirstReplyDone)};
}

void encodeDeadband(const TavroDeadband &d, char out[kDeadbandSize]) {
  uint32_t bits;
  // Takes the four bytes of the value as a bit pattern. A cast would convert the number and lose
  // its fraction; memcpy keeps every bit, and decodeDeadband reverses it the same way.
  std::memcpy(&bits, &d.value, sizeof bits);
  wr32(out + kDeadbandKind, d.kind);
  wr32(out + kDeadbandValue, bits);
}

TavroDeadband decodeDeadband(const char in[kDeadbandSize]) {
  TavroDeadband d;
  d.kind = rd32(in + kDeadbandKind);
  uint32_t bits = rd32(in + kDeadbandValue);
  std::memcpy(&d.value, &bits, sizeof bits);
  return d;
}

// No clearing is needed first, since the five fields cover all 140 bytes of the record.
void encodeUnsolRecord(const UnsolListEntry &e, char out[kUnsolRecordSize]) {
  wi32(out + kUnsolListId, e.listId);
  putAddress(out + kUnsolDeclared, e.declared);
  putAddress(out + kUnsolReqSource, e.reqSource);
  wi32(out + kUnsolInUse, e.inUse);
  wi32(out + kUnsolCollaborative, e.collaborative);
}

void decodeUnsolRecord(const char in[kUnsolRecordSize], UnsolListEntry *e) {
  e->listId = i32(in + kUnsolListId);
  getAddress(in + kUnsolDeclared, &e->declared);
  getAddress(in + kUnsolReqSource, &e->reqSource);
  e->inUse = i32(in + kUnsolInUse);
  e->collaborative = i32(in + kUnsolCollaborative);
}

void encodeStoreRecord(const StoreListEntry &e, char out[kStoreRecordSize]) {
  std::memset(out, 0, kStoreRecordSize);
  // Copies at most 1027 characters into the cleared field, so the stored name always ends in a
  // zero and nothing left behind the terminator in memory reaches the file.
  std::memcpy(out + kStoreFileName, e.FileName, strnlen(e.FileName, kStoreFileNameSize - 1));
  wi32(out + kStoreFileHandle, e.FileHandle);
  // The 64-bit offset is stored as two words, low word first: 0x100000002 puts 2 at 1032 and 1 at
  // 1036. Going through an unsigned type keeps the bits of a negative offset.
  uint64_t offset = static_cast<uint64_t>(e.offset);
  wr32(out + kStoreOffset, static_cast<uint32_t>(offset));
  wr32(out + kStoreOffset + 4, static_cast<uint32_t>(offset >> 32));
  putAddress(out + kStoreMsgDest, e.msgDest);
  wi32(out + kStoreIsComOk, e.isComOk);
  wi32(out + kStoreIsAcked, e.isAcked);
  wi32(out + kStoreExistsInList, e.existsInList);
  wi32(out + kStoreExistsInDisk, e.existsInDisk);
  wi32(out + kStoreNeedToRetry, e.needToRetry);
  wi32(out + kStoreMaxSize, e.maxSize);
  wi32(out + kStoreMaxPeriod, e.maxPeriod);
  wi32(out + kStoreReservedWord, e.reservedWord);
  // The two expiration words keep their array order, element 0 first, and the decoder reads them
  // back in that order.
  wr32(out + kStoreExpiration, e.expirationTime[0]);
  wr32(out + kStoreExpiration + 4, e.expirationTime[1]);
  wi32(out + kStoreIsPaused, e.isPaused);
  wi32(out + kStorePauseRequested, e.pauseRequested);
}

void decodeStoreRecord(const char in[kStoreRecordSize], StoreListEntry *e) {
  std::memcpy(e->FileName, in + kStoreFileName, kStoreFileNameSize);
  e->FileHandle = i32(in + kStoreFileHandle);
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // The shift binds tighter than the |, so only the high word moves.
  uint64_t offset = rd32(in + kStoreOffset) | uint64_t{rd32(in + kStoreOffset + 4)} << 32;
  e->offset = static_cast<int64_t>(offset);
  getAddress(in + kStoreMsgDest, &e->msgDest);
  e->isComOk = i32(in + kStoreIsComOk);
  e->isAcked = i32(in + kStoreIsAcked);
  e->existsInList = i32(in + kStoreExistsInList);
  e->existsInDisk = i32(in + kStoreExistsInDisk);
  e->needToRetry = i32(in + kStoreNeedToRetry);
  e->maxSize = i32(in + kStoreMaxSize);
  e->maxPeriod = i32(in + kStoreMaxPeriod);
  e->reservedWord = i32(in + kStoreReservedWord);
  e->expirationTime[0] = rd32(in + kStoreExpiration);
  e->expirationTime[1] = rd32(in + kStoreExpiration + 4);
  e->isPaused = i32(in + kStoreIsPaused);
  e->pauseRequested = i32(in + kStorePauseRequested);
}
