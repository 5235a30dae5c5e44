// The byte layout of the list files: the scan, unsol and store lists as
// they survive a restart. All integers little-endian; records are written
// field by field; fields that hold pointers in memory are 4-byte slots,
// written as zeros and ignored when read.
//
//   scan list:   header | (scan record | request)* | [filters, revision 2]
//   unsol list:  header | unsol record*
//   store list:  header | store record*
//   header (12):        signature u32 | revision u32 | entries u32
//   scan record (168):  0 list id i32 | 4 frequency i32 | 8 scan word 1 u32 |
//                       12 scan word 2 u32 | 16 reply destination |
//                       80 requesting source | 144 request slot |
//                       148 reserved slot | 152 request size u32 |
//                       156 reserved word u32 | 160 in use i32 |
//                       164 collaborative i32
//   request:            the stored GET request, request size bytes
//   filters:            per entry, in the order of the entries:
//                       filter record | deadband x tag count
//   filter record (20): 0 tag count i32 | 4 first reply done i32 |
//                       8 deadbands slot | 12 last statuses slot |
//                       16 last values slot
//   deadband (8):       kind u32 | value f32
//   unsol record (140): 0 list id i32 | 4 declared address |
//                       68 requesting source | 132 in use i32 |
//                       136 collaborative i32
//   store record (1152): 0 file name char[1028] | 1028 file handle i32 |
//                       1032 offset i64 | 1040 destination | 1104 isComOk |
//                       1108 isAcked | 1112 existsInList | 1116 existsInDisk |
//                       1120 needToRetry | 1124 maxSize | 1128 maxPeriod |
//                       1132 reserved word | 1136 expiration time u32 x 2 |
//                       1144 isPaused | 1148 pauseRequested (i32 each)
//   address (64):       node char[32] | service char[32]
//
// The decoders give every field as the record holds it; what a load keeps
// of them (docs/lists.md) is the loader's affair.
#ifndef LISTS_LIST_FILE_FORMAT_H
#define LISTS_LIST_FILE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "lists/list_tables.h"

inline constexpr uint32_t kScanListSignature = 0x5A5AA5A6u;
inline constexpr uint32_t kUnsolListSignature = 0x5A5AA5A7u;
inline constexpr uint32_t kStoreListSignature = 0x5A5AA5A8u;
inline constexpr uint32_t kListRevisionPlain = 1;    // unsol, store, scan without filters
inline constexpr uint32_t kListRevisionFilters = 2;  // scan with its filters
// No list file holds more entries than a list has slots.
inline constexpr uint32_t kMaxListFileEntries = kListSlots;

inline constexpr size_t kListHeaderSize = 12;
inline constexpr size_t kScanRecordSize = 168;
inline constexpr size_t kFilterRecordSize = 20;
inline constexpr size_t kDeadbandSize = 8;
inline constexpr size_t kUnsolRecordSize = 140;
inline constexpr size_t kStoreRecordSize = 1152;
inline constexpr size_t kListAddressSize = 64;
inline constexpr size_t kStoreFileNameSize = 1028;

// The records copy these whole, at the offsets above.
static_assert(sizeof(ServiceAddress) == kListAddressSize, "an address is 64 bytes");
static_assert(sizeof(StoreListEntry::FileName) == kStoreFileNameSize, "file name field");
static_assert(sizeof(TavroDeadband::kind) == 4 && sizeof(TavroDeadband::value) == 4,
              "a deadband is two 4-byte words");

struct ListFileHeader {
  uint32_t signature;
  uint32_t revision;
  uint32_t entries;
};

struct FilterRecord {
  int32_t tagCount;
  int32_t firstReplyDone;
};

// The revisions a scan list file may have.
inline bool knownScanRevision(uint32_t revision) {
  return revision == kListRevisionPlain || revision == kListRevisionFilters;
}

void encodeListHeader(const ListFileHeader &h, char out[kListHeaderSize]);
ListFileHeader decodeListHeader(const char in[kListHeaderSize]);

// The pointer slots are written as zeros and read as null.
void encodeScanRecord(const ScanListEntry &e, char out[kScanRecordSize]);
void decodeScanRecord(const char in[kScanRecordSize], ScanListEntry *e);

void encodeFilterRecord(const FilterRecord &f, char out[kFilterRecordSize]);
FilterRecord decodeFilterRecord(const char in[kFilterRecordSize]);

void encodeDeadband(const TavroDeadband &d, char out[kDeadbandSize]);
TavroDeadband decodeDeadband(const char in[kDeadbandSize]);

void encodeUnsolRecord(const UnsolListEntry &e, char out[kUnsolRecordSize]);
void decodeUnsolRecord(const char in[kUnsolRecordSize], UnsolListEntry *e);

// The file name is written up to its first NUL, at most 1027 bytes, and
// read as the 1028 bytes the record holds.
void encodeStoreRecord(const StoreListEntry &e, char out[kStoreRecordSize]);
void decodeStoreRecord(const char in[kStoreRecordSize], StoreListEntry *e);

#endif
