// The file access layer: the lock table (lock name -> named mutex) and the
// open-file table (descriptor -> the name it was last opened under).
#include "lists/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/os/named_mutex.h"
#include "platform/tavro/mutex.h"

namespace {

// Opens, moves, closes and renames list files on plain descriptors, and keeps a named mutex locked
// for each file between its open and its close. An open derives the lock name, finds or makes its
// mutex in gLocks, locks it, opens the file and records the name in gFiles under the descriptor;
// the close reads that record to learn which mutex to unlock. gTableLock covers the two tables but
// is not held while a thread waits for a file's mutex. Reads, writes, syncs, deletes and renames
// take no lock themselves, so they rely on the caller's open or on tavro_s_file_lock. Failures are
// reported through the status block.
constexpr int kLockSlots = 32;
// Counts the terminating null, so a lock name of 31 characters fits and one of 32 is refused.
constexpr size_t kLockNameSize = 32;
constexpr size_t kFileNameSize = kFileNameMaxLength + 1;
constexpr int32_t kErrorAlreadyExists = 183;

// Slots are filled in order and neither freed nor changed afterwards, so a mutex pointer taken
// from one stays good after gTableLock is released.
struct LockSlot {
  char name[kLockNameSize];
  NamedMutex *mutex;
};

// A slot outlives the close with held set to false. Its name stays so that the next open that gets
// the same descriptor number can tell whether the file is a different one.
struct FileSlot {
  char name[kFileNameSize];
  bool held;  // open through this layer and holding its lock
};

// The tables are small and touched only around opens and closes; one lock
// keeps threads that add names from racing the ones that look them up.
tavro::Mutex gTableLock;
LockSlot gLocks[kLockSlots] GUARDED_BY(gTableLock);
int gLockCount GUARDED_BY(gTableLock) = 0;
// By descriptor, of any value: the store queues of the process hold
// descriptors of their own, so a list file's may be far above 31.
std::map<int, FileSlot> gFiles GUARDED_BY(gTableLock);

// Puts the errno in first and the layer's own code over it, so the block tells both what failed
// and why. The errno comes as an argument because the caller must pick it up before another call
// changes it.
void loadPair(int err, int32_t code, StatusBlock *status) {
  TAVRO_SERVER_LDBLK(TAVRO_FAC_SYSTEM, err, status);
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, code, status);
}

// "lists/scan.dat" gives "dat" and "scan" gives "scan", so files that end alike share one mutex.
// The result points into fileName and lives only as long as it does.
const char *lockNameOf(const char *fileName) {
  const char *dot = strrchr(fileName, '.');
  return dot != nullptr ? dot + 1 : fileName;
}

// The mutex of a lock name; with create, a new name takes the next slot.
NamedMutex *findLock(const char *lockName, bool create, StatusBlock *status) {
  // Held over the search and the insertion together; otherwise two threads asking for the same new
  // name could each miss it and add a slot of their own.
  tavro::MutexLock guard(&gTableLock);
  for (int i = 0; i < gLockCount; i++)
    if (strcmp(gLocks[i].name, lockName) == 0) return gLocks[i].mutex;
  // The release path ends here for an unknown name. It passes a null status, which the code below
  // would load errors into.
  if (!create) return nullptr;
  // A longer name would be cut by the snprintf below and then not match its full form at the next
  // lookup.
  if (strlen(lockName) >= kLockNameSize) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileNameTooLong, status);
    return nullptr;
  }
  // Tested after the search, so names already in the table keep working when all 32 slots are
  // taken; only a 33rd name fails.
  if (gLockCount == kLockSlots) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileTooManyLocks, status);
    return nullptr;
  }
  // The mutex is opened before a slot is counted, so a failure uses up no slot and a later call
  // can try the name again.
  NamedMutex *mutex = OpenNamedMutex(lockName, status);
  if (mutex == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileLockFailed, status);
    return nullptr;
  }
  LockSlot *slot = &gLocks[gLockCount++];
  snprintf(slot->name, sizeof slot->name, "%s", lockName);
  slot->mutex = mutex;
  return mutex;
}

// Waits for the mutex only after findLock has returned and let go of gTableLock. Waiting with the
// table locked would deadlock: the holder needs gTableLock in releaseLock to find the mutex it
// must unlock.
bool takeLock(const char *fileName, StatusBlock *status) {
  NamedMutex *mutex = findLock(lockNameOf(fileName), true, status);
  if (mutex == nullptr) return false;
  LockNamedMutex(mutex, status);
  // Success is read from the block, so callers must have emptied it; an old failure left there
  // would make a lock that was taken look refused.
  if (!tavro_failed(status)) return true;
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileLockFailed, status);
  return false;
}

// Looks the name up again and does not create it, so a name that was not locked through this table
// changes nothing.
void releaseLock(const char *fileName) {
  NamedMutex *mutex = findLock(lockNameOf(fileName), false, nullptr);
  if (mutex != nullptr) UnlockNamedMutex(mutex);
}

// The low two bits choose the access mode and the others add to it. For kFileReadWrite,
// kFileCreate and kFileTruncate together, 2 + 256 + 512 = 770, and 770 & 3 is 2, which gives
// O_RDWR with O_CREAT and O_TRUNC. A mode of 3 opens read-only, and kFileText has no effect.
// O_CLOEXEC keeps the descriptor out of programs the process starts.
int translateFlags(int32_t flags) {
  int out = O_CLOEXEC;
  switch (flags & 3) {
    case kFileWriteOnly: out |= O_WRONLY; break;
    case kFileReadWrite: out |= O_RDWR; break;
    default: out |= O_RDONLY; break;
  }
  if (flags & kFileCreate) out |= O_CREAT;
  if (flags & kFileTruncate) out |= O_TRUNC;
  return out;
}

// Opens as the flags say; *lastError becomes 183 when a create found the
// file already there, as the system reports it where these codes come from.
int openFile(const char *fileName, int32_t flags, int32_t *lastError) {
  int sysFlags = translateFlags(flags);
  *lastError = 0;
  if (!(sysFlags & O_CREAT)) return open(fileName, sysFlags);
  // O_EXCL succeeds only if this very call makes the file, which is how a new file is told from an
  // existing one. If the file exists but is gone before the second open, that open fails with
  // ENOENT and the loop starts over. After three such rounds the caller gets -1 with errno still
  // ENOENT.
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = open(fileName, sysFlags | O_EXCL, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Only O_CREAT is dropped here, so an existing file is still emptied when the flags ask for
    // truncation.
    fd = open(fileName, sysFlags & ~O_CREAT);
    if (fd >= 0) {
      *lastError = kErrorAlreadyExists;
      return fd;
    }
    if (errno != ENOENT) return -1;
  }
  return -1;
}

}  // namespace

int32_t tavro_s_file_open(const char *fileName, int32_t flags, StatusBlock *status) {
  if (status == nullptr) return -1;
  TAVRO_SERVER_INITBLK(status);
  if (fileName == nullptr) {
    loadPair(EINVAL, kErrFileOpenFailed, status);
    return -1;
  }
  // Tested before the lock is taken, so this return has nothing to release. It also means the slot
  // holds the name uncut, and the close derives the same lock name as the open did.
  if (strlen(fileName) >= kFileNameSize) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileNameTooLong, status);
    return -1;
  }
  // The lock comes before the open because the open itself can truncate the file, which must not
  // happen while another holder is using it.
  if (!takeLock(fileName, status)) return -1;

  int32_t lastError = 0;
  int fd = openFile(fileName, flags, &lastError);
  if (fd < 0) {
    // Saved first, because the calls inside releaseLock may overwrite errno.
    int err = errno;
    releaseLock(fileName);
    if (err == ENOENT)
      TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileMissing, status);
    else
      loadPair(err, kErrFileOpenFailed, status);
    return -1;
  }
  bool sameName;
  {
    tavro::MutexLock guard(&gTableLock);
    // A descriptor seen for the first time gets a zeroed slot, whose empty name differs from the
    // one being opened. The comparison must come before the snprintf, which replaces the old name.
    FileSlot &slot = gFiles[fd];
    sameName = strcmp(slot.name, fileName) == 0;
    snprintf(slot.name, kFileNameSize, "%s", fileName);
    slot.held = true;
  }
  // Logs an open for writing unless a create found the file already there or this descriptor last
  // carried the same name. That keeps repeated saves of one file from filling the log. lastError
  // is 0 whenever the line is written, so logWindowsError prints the text alone.
  bool writes = (flags & (kFileWriteOnly | kFileReadWrite | kFileCreate)) != 0;
  if (writes && lastError != kErrorAlreadyExists && !sameName) {
    // The 64 extra bytes hold the fixed words, 42 characters, and up to 10 digits of the
    // descriptor.
    char text[kFileNameSize + 64];
    snprintf(text, sizeof text, "In tavro_s_file_open. Opened file fh=[%d],[%s]", fd, fileName);
    logWindowsError("tavro_s_file_open", text, lastError);
  }
  return fd;
}

void tavro_s_file_close(int32_t fd, StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  // -1 is what a failed open returns, so closing it is accepted quietly. Other negative values go
  // to close and have its error reported, but have no slot to look up.
  if (fd == -1) return;
  if (close(fd) != 0) loadPair(errno, kErrFileCloseFailed, status);
  if (fd < 0) return;
  char name[kFileNameSize] = {0};
  {
    tavro::MutexLock guard(&gTableLock);
    auto it = gFiles.find(fd);
    // A descriptor that was not opened through this layer, or whose lock was already given back,
    // has no mutex to unlock.
    if (it == gFiles.end() || !it->second.held) return;
    it->second.held = false;
    // Copied out because releaseLock takes gTableLock itself, so the guard has to end before it is
    // called.
    memcpy(name, it->second.name, kFileNameSize);
  }
  releaseLock(name);
}

int32_t tavro_s_file_read(int32_t fd, void *buffer, int32_t count, StatusBlock *status) {
  if (status == nullptr) return 0;
  TAVRO_SERVER_INITBLK(status);
  if (fd < 0) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileReadBadFd, status);
    return 0;
  }
  if (buffer == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileReadNoBuffer, status);
    return 0;
  }
  char *at = static_cast<char *>(buffer);
  int32_t done = 0;
  // One read may return less than was asked. With a count of 100 and a first read of 60, the next
  // asks for 40 bytes at offset 60. A count of zero or less returns 0 with the block still empty.
  while (done < count) {
    ssize_t n = read(fd, at + done, static_cast<size_t>(count - done));
    // A signal that interrupts the call before any byte has moved is not a failure; the same range
    // is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the file comes with no errno of its own.
      loadPair(n < 0 ? errno : ENODATA, kErrFileReadFailed, status);
      return done;
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t tavro_s_file_write(int32_t fd, const void *buffer, int32_t count, StatusBlock *status) {
  if (status == nullptr) return 0;
  TAVRO_SERVER_INITBLK(status);
  if (fd < 0) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileWriteBadFd, status);
    return 0;
  }
  if (buffer == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileWriteNoBuffer, status);
    return 0;
  }
  const char *at = static_cast<const char *>(buffer);
  int32_t done = 0;
  // Goes on after short writes as the read loop does. On a failure the bytes already counted in
  // done stay in the file, so the caller is left with a partial record.
  while (done < count) {
    ssize_t n = write(fd, at + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves nothing sets no errno, so it is reported as a full disk.
      loadPair(n < 0 ? errno : ENOSPC, kErrFileWriteFailed, status);
      return done;
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

void tavro_s_file_delete(const char *fileName, StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  if (fileName == nullptr) {
    TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kErrFileDeleteFailed, status);
    return;
  }
  if (unlink(fileName) == 0) return;
  // Kept so that the report names unlink's own error, whatever the later call does to errno.
  int err = errno;
  // The library names "no such file" 1; a missing file is no failure.
  if (err == ENOENT || tavro_GetLastErrorEx(nullptr, 0) == 1) return;
  loadPair(err, kErrFileDeleteFailed, status);
}

void tavro_s_file_lock(const char *fileName, StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  if (fileName == nullptr) {
    loadPair(EINVAL, kErrFileLockFailed, status);
    return;
  }
  // The result can be dropped because takeLock has put any failure in the block. Each lock taken
  // here needs one tavro_s_file_unlock with a name that gives the same lock name.
  takeLock(fileName, status);
}

void tavro_s_file_unlock(const char *fileName) {
  if (fileName != nullptr) releaseLock(fileName);
}

// Belongs before the rename in a save: otherwise a crash could leave the final name on a file
// whose data had not reached the disk. A bad descriptor fails in fsync and is reported like other
// errors.
void tavro_s_file_sync(int32_t fd, StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  if (fsync(fd) != 0) loadPair(errno, kErrFileSyncFailed, status);
}

void tavro_s_file_rename(const char *from, const char *to, StatusBlock *status) {
  if (status == nullptr) return;
  TAVRO_SERVER_INITBLK(status);
  if (from == nullptr || to == nullptr) {
    loadPair(EINVAL, kErrFileRenameFailed, status);
    return;
  }
  // rename replaces an existing target in one step, so a reader opening that name finds either the
  // old file or the new one.
  if (rename(from, to) != 0) {
    loadPair(errno, kErrFileRenameFailed, status);
    return;
  }
  std::string dir = to;
  size_t slash = dir.rfind('/');
  // Finds the directory that holds the new name: "lists/scan.dat" gives "lists", "/scan.dat" gives
  // "/", and "scan.dat" gives ".". Keeping one character when the slash comes first avoids an
  // empty path for files in the root.
  dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the rename has already happened. A failure is therefore loaded as
  // kErrFileSyncFailed and not kErrFileRenameFailed: the new file is in place, but its directory
  // entry may not survive a crash.
  if (dirFd < 0) {
    loadPair(errno, kErrFileSyncFailed, status);
    return;
  }
  if (fsync(dirFd) != 0) loadPair(errno, kErrFileSyncFailed, status);
  close(dirFd);
}

// Code 0 means a plain message, and without a text there is then nothing to log. Other codes add
// the system's message if it has one, or a fixed line with the number if not. Each form is cut to
// fit the line buffer.
void logWindowsError(const char *label, const char *text, int32_t code) {
  char line[2048];
  if (code == 0) {
    if (text == nullptr) return;
    snprintf(line, sizeof line, "%s", text);
  } else {
    char buf[512];
    // glibc's strerror_r returns its text, "Unknown error N" for a code it
    // does not know.
    const char *message = strerror_r(code, buf, sizeof buf);
    if (message != nullptr && strncmp(message, "Unknown error", 13) != 0) {
      // strerror_r may return a constant string of the library instead of buf, so the line-break
      // filter is given a copy that may be written to.
      char clean[512];
      snprintf(clean, sizeof clean, "%s", message);
      TAVRO_FILTER_CRLF(clean);
      if (text != nullptr)
        snprintf(line, sizeof line, "%s,\nerror=%d: %s", text, code, clean);
      else
        snprintf(line, sizeof line, "error=%d: %s", code, clean);
    } else if (text != nullptr) {
      // The second number is the constant EINVAL, not the result of a call.
      snprintf(line, sizeof line, "%s\nWNT Unknown Error=%d, FormatMessage error=%d", text, code,
               EINVAL);
    } else {
      snprintf(line, sizeof line, "\nWNT Unknown Error=%d, FormatMessage error=%d", code, EINVAL);
    }
  }
  KernelDebugLog("[%s] [%s]", label != nullptr ? label : "", line);
}
