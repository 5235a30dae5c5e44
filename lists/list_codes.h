// Status codes of the lists layer (facility 13): the request lists, their
// files, the file access layer, reply conversion, declarations and the tag
// list operations. Declarations load three of them (13575 to 13577) with
// facility 8, the scan list update codes' facility, so the texts are
// registered for both. Two codes are loaded nowhere now:
// kErrFileDescriptorHigh (the file access layer serves descriptors of any
// value) and kErrStoreLoadBadDestination (a store list load skips such a
// record and logs it); each keeps its number and text so that the number
// never comes to mean another failure.
#ifndef LISTS_LIST_CODES_H
#define LISTS_LIST_CODES_H

#include <cstdint>

#include "base/base_codes.h"

// Keeps the layer's status codes in one table, each row giving a name, a number and a text, and
// holds the rule for comparing list ids. The macro passed as X decides what a row becomes; the
// enum below passes STATUS_CODE_ENUM to get the constants, and another macro can take the texts
// from the same rows, so number and text cannot drift apart. Rows are joined by their trailing
// backslashes into one line, so each but the last needs one, and notes between them must use the
// block form: a double-slash comment would swallow the rows after it.
#define LIST_CODES(X)                                                                              \
  /* the lists */                                                                                  \
  X(kErrNoMemory, 13001, "memory allocation failed")                                               \
  X(kErrScanEntryNotFound, 13005, "scan list entry not found")                                     \
  X(kErrScanListFull, 13006, "scan list full: every counted slot holds an entry")                  \
  X(kErrUnsolListFull, 13007, "unsol list full: every counted slot holds an entry")                \
  X(kErrShortRequest, 13008, "request shorter than a message header")                              \
  /* the list files: saves and loads */                                                            \
  X(kErrUnsolSaveNoName, 13010, "unsol list save: no file name")                                   \
  X(kErrUnsolSaveEmptyName, 13011, "unsol list save: empty file name")                             \
  X(kErrUnsolSaveOpen, 13012, "list save: file could not be opened")                               \
  X(kErrUnsolSaveHeader, 13013, "unsol list save: header not written")                             \
  X(kErrUnsolSaveEntry, 13014, "unsol list save: entry not written")                               \
  X(kErrUnsolSaveClose, 13016, "unsol list save: file not closed")                                 \
  X(kErrListDeleteFailed, 13017, "list save: file not deleted")                                    \
  X(kErrListNotReplaced, 13018, "list save: the new file could not replace the old one")           \
  X(kErrScanLoadNoName, 13019, "scan list load: no file name")                                     \
  X(kErrScanLoadEmptyName, 13020, "scan list load: empty file name")                               \
  X(kErrScanLoadOpen, 13021, "scan list load: file could not be opened")                           \
  X(kErrScanLoadHeader, 13022, "scan list load: header not read")                                  \
  X(kErrScanLoadEntry, 13023, "scan list load: entry not read")                                    \
  X(kErrScanLoadRequestAlloc, 13024, "scan list load: request could not be allocated")             \
  X(kErrScanLoadRequest, 13025, "scan list load: request not read")                                \
  X(kErrScanLoadBadRequest, 13026, "scan list load: stored request is not a valid GET request")    \
  X(kErrScanLoadClose, 13027, "scan list load: file not closed")                                   \
  X(kErrScanLoadSignature, 13028, "scan list load: wrong signature")                               \
  X(kErrScanLoadRevision, 13029, "scan list load: unknown revision")                               \
  X(kErrScanLoadTooMany, 13030, "scan list load: more entries than the list holds")                \
  X(kErrScanSaveNoName, 13032, "scan list save: no file name")                                     \
  X(kErrScanSaveEmptyName, 13033, "scan list save: empty file name")                               \
  X(kErrScanSaveOpen, 13034, "scan list save: file could not be opened")                           \
  X(kErrScanSaveHeader, 13035, "scan list save: header not written")                               \
  X(kErrScanSaveEntry, 13036, "scan list save: entry not written")                                 \
  X(kErrScanSaveClose, 13037, "scan list save: file not closed")                                   \
  X(kErrUnsolLoadNoName, 13040, "unsol list load: no file name")                                   \
  X(kErrUnsolLoadEmptyName, 13041, "unsol list load: empty file name")                             \
  X(kErrUnsolLoadOpen, 13042, "unsol list load: file could not be opened")                         \
  X(kErrUnsolLoadHeader, 13043, "unsol list load: header not read")                                \
  X(kErrUnsolLoadEntry, 13044, "unsol list load: entry not read")                                  \
  X(kErrUnsolLoadClose, 13047, "unsol list load: file not closed")                                 \
  X(kErrUnsolLoadTooMany, 13048, "unsol list load: more entries than the list holds")              \
  X(kErrNoStoreListFile, 13050, "no store list file")                                              \
  X(kErrStoreLoadNoName, 13051, "store list load: no file name")                                   \
  X(kErrStoreLoadEmptyName, 13052, "store list load: empty file name")                             \
  X(kErrStoreLoadOpen, 13053, "store list load: file could not be opened")                         \
  X(kErrStoreLoadHeader, 13054, "store list load: header not read")                                \
  X(kErrStoreLoadEntry, 13055, "store list load: entry not read")                                  \
  X(kErrStoreLoadClose, 13056, "store list load: file not closed")                                 \
  X(kErrStoreLoadTooMany, 13057, "store list load: more entries than the list holds")              \
  X(kErrStoreLoadBadDestination, 13058,                                                            \
    "store list load: destination gives no valid store file name")                                 \
  X(kErrStoreSaveNoName, 13060, "store list save: no file name")                                   \
  X(kErrStoreSaveEmptyName, 13061, "store list save: empty file name")                             \
  X(kErrStoreSaveOpen, 13062, "store list save: file could not be opened")                         \
  X(kErrStoreSaveHeader, 13063, "store list save: header not written")                             \
  X(kErrStoreSaveEntry, 13064, "store list save: entry not written")                               \
  X(kErrStoreSaveClose, 13065, "store list save: file not closed")                                 \
  /* copies with dummy tag names */                                                                \
  X(kErrNoMessage, 13070, "no message")                                                            \
  X(kErrDummyTagNames, 13071, "dummy tag names could not be made")                                 \
  /* the file access layer */                                                                      \
  X(kErrFileOpenFailed, 13153, "file could not be opened")                                         \
  X(kErrFileTooManyLocks, 13154, "file lock: more than 32 lock names")                             \
  X(kErrFileDescriptorHigh, 13155, "file open: descriptor above 31")                               \
  X(kErrFileNameTooLong, 13156, "file open: file name or lock name too long")                      \
  X(kErrFileDeleteFailed, 13157, "file could not be deleted")                                      \
  X(kErrFileLockFailed, 13158, "file lock: lock file could not be made or locked")                 \
  X(kErrFileMissing, 13161, "file not found")                                                      \
  X(kErrFileReadBadFd, 13180, "read: bad descriptor")                                              \
  X(kErrFileReadNoBuffer, 13181, "read: no buffer")                                                \
  X(kErrFileReadFailed, 13182, "read failed or ended early")                                       \
  X(kErrFileWriteBadFd, 13200, "write: bad descriptor")                                            \
  X(kErrFileWriteNoBuffer, 13201, "write: no buffer")                                              \
  X(kErrFileWriteFailed, 13202, "write failed")                                                    \
  X(kErrFileCloseFailed, 13210, "close failed")                                                    \
  X(kErrFileSyncFailed, 13211, "file sync failed")                                                 \
  X(kErrFileRenameFailed, 13212, "file rename failed")                                             \
  /* the change filters of polled declarations */                                                  \
  X(kErrFilterRequestTemplate, 13533, "request template could not be read")                        \
  X(kErrFilterRequestTemplateSize, 13534, "request template size could not be computed")           \
  /* reply conversion */                                                                           \
  X(kErrReplyNotParsed, 13550, "reply could not be parsed")                                        \
  X(kErrConversionNoMemory, 13551, "reply conversion: allocation failed")                          \
  X(kErrReplyTemplateNotStruct, 13552, "reply template is not a structure")                        \
  X(kErrReplyTagCount, 13553, "reply tag count differs from the filter's")                         \
  X(kErrReplyTemplateSize, 13554, "reply template size could not be computed")                     \
  X(kErrReplyMemberType, 13555, "reply template has an unknown member type")                       \
  X(kErrConvertedReplyNotBuilt, 13556, "converted reply could not be built")                       \
  X(kErrConversionArgument, 13557, "reply conversion: argument missing or empty filter")           \
  X(kErrNoTagChanged, 13558, "no tag value changed")                                               \
  /* declarations and cancels */                                                                   \
  X(kErrDeclareNotParsed, 13570, "declare request could not be parsed")                            \
  X(kErrCancelNotParsed, 13571, "cancel request could not be parsed")                              \
  X(kErrNotDeclareOrCancel, 13572, "not a declare or cancel request")                              \
  X(kErrScanLookupFailed, 13573, "scan list lookup failed")                                        \
  X(kErrStoredRequestNotParsed, 13574, "stored request could not be parsed")                       \
  X(kErrTagsNotRemoved, 13575, "tags could not be removed")                                        \
  X(kErrScanEntryNotRemoved, 13576, "scan list entry could not be removed")                        \
  X(kErrTagListsNotMerged, 13577, "tag lists could not be merged")                                 \
  X(kErrUpdateTemplateSize, 13578, "template size could not be computed")                          \
  X(kErrUpdateNoMemory, 13579, "request could not be allocated")                                   \
  X(kErrScanEntryNotAdded, 13580, "scan list entry could not be added")                            \
  X(kErrDeclarationForGetEntry, 13581, "a declaration may not change a GET entry")                 \
  X(kErrUpdateFaulted, 13582, "scan list update stopped by a fault; request refused")              \
  /* tag list operations */                                                                        \
  X(kErrTagRemovalNoMemory, 13590, "tag removal: allocation failed")                               \
  X(kErrTagRemovalTemplate, 13591, "tag removal: template size")                                   \
  X(kErrTagMergeOldTemplate, 13600, "tag merge: old template size")                                \
  X(kErrTagMergeNewTemplate, 13601, "tag merge: new template size")                                \
  X(kErrTagMergeNoMemory, 13602, "tag merge: allocation failed")                                   \
  /* scan list load: the change filters */                                                         \
  X(kErrScanLoadFilter, 13605, "scan list load: filter record not read")                           \
  X(kErrScanLoadFilterTemplate, 13606, "scan list load: stored request template not read")         \
  X(kErrScanLoadFilterTagCount, 13607,                                                             \
    "scan list load: filter tag count does not match its request")                                 \
  X(kErrScanLoadFilterTemplateSize, 13608, "scan list load: stored request template size")         \
  X(kErrScanLoadFilterNoMemory, 13609, "scan list load: filter allocation failed")                 \
  X(kErrScanLoadDeadbands, 13610, "scan list load: deadbands not read")

// The enum is unscoped and has no name, so its constants can be passed straight to int32_t
// parameters, as the file access layer does with loadPair. The fixed underlying type gives them
// the same width as those parameters. A code is added as a row in the list above, not here; two
// rows with the same name would fail to compile, but two with the same number would not, so a new
// number has to be checked against the existing ones by hand.
enum : int32_t { LIST_CODES(STATUS_CODE_ENUM) };

// Gives the messaging library the texts of these codes (facilities 13 and
// 8); once is enough, again changes nothing.
void RegisterListCodeTexts();

// List ids match up to their sign (INT32_MIN included).
inline bool sameListId(int32_t a, int32_t b) {
  // Ids 7 and -7 match because 7 equals -(-7), while 7 and 8 fail both tests. The values are
  // widened before the minus sign because INT32_MIN has no positive counterpart in 32 bits and
  // negating it there would overflow. In 64 bits it becomes 2147483648, which no int32_t equals,
  // so INT32_MIN matches only itself, through the first test. Code that keeps entries apart by id
  // must not count on the sign, since two ids that differ only in sign are one list here.
  return a == b || static_cast<int64_t>(a) == -static_cast<int64_t>(b);
}

#endif
