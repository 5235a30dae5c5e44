// Whole-file operations on file descriptors for the list files. Every file
// opened here is guarded, from its open to its close, by the named mutex of
// its lock name: the part of the file name after the last "." (the whole
// name when it has none). Every call empties the status block first and
// does nothing without one; callers test the block, not the result. The
// layer's codes are the kErrFile* codes of lists/list_codes.h; its limits:
// 32 lock names (kErrFileTooManyLocks), file names up to 167 characters
// and lock names up to 31 (kErrFileNameTooLong); a lock file that cannot
// be made or locked, kErrFileLockFailed over the errno. Descriptors of
// any value are served.
#ifndef LISTS_FILE_ACCESS_H
#define LISTS_FILE_ACCESS_H

#include <cstddef>
#include <cstdint>

#include "base/messaging.h"
#include "lists/list_codes.h"

// The longest file name this layer opens; a longer one fails with
// kErrFileNameTooLong.
constexpr size_t kFileNameMaxLength = 167;

// Open flags, as the list file code passes them.
enum : int32_t {
  kFileReadOnly = 0,
  kFileWriteOnly = 1,
  kFileReadWrite = 2,
  kFileCreate = 256,
  kFileTruncate = 512,
  kFileText = 16384
};

// Takes the lock, then opens; the descriptor, or -1 with the lock free.
int32_t tavro_s_file_open(const char *fileName, int32_t flags, StatusBlock *status);
// Closes and releases the lock, also when the close fails.
void tavro_s_file_close(int32_t fd, StatusBlock *status);
// Exactly count bytes, or a failure; the result is the bytes moved.
int32_t tavro_s_file_read(int32_t fd, void *buffer, int32_t count, StatusBlock *status);
int32_t tavro_s_file_write(int32_t fd, const void *buffer, int32_t count, StatusBlock *status);
// Takes no lock. A file that is not there is no failure.
void tavro_s_file_delete(const char *fileName, StatusBlock *status);

// For saves that replace a file whole: the lock of a file name held across
// several opens (nested locks of one thread count), a flush to the disk,
// and a rename that also makes the directory entry durable.
void tavro_s_file_lock(const char *fileName, StatusBlock *status);
void tavro_s_file_unlock(const char *fileName);
void tavro_s_file_sync(int32_t fd, StatusBlock *status);
void tavro_s_file_rename(const char *from, const char *to, StatusBlock *status);

// A debug line through KernelDebugLog, "[label] [line]", with the system's
// text for a non-zero error code.
void logWindowsError(const char *label, const char *text, int32_t code);

#endif
