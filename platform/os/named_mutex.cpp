// Named mutexes: one object per name in the process, each with its lock
// file descriptor; the flock is taken when the first level is locked and
// dropped when the last is released.
#include "platform/os/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <thread>

#include <pthread.h>

#include "platform/tavro/mutex.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"

namespace {

std::thread::id noOwner() { return std::thread::id(); }

}  // namespace

// local is recursive and held from LockNamedMutex to UnlockNamedMutex,
// across the caller's code, which the lock analysis cannot follow; what it
// guards is touched by its owner only.
struct NamedMutex {
  std::recursive_mutex local;
  std::atomic<std::thread::id> owner{noOwner()};
  int depth = 0;  // touched by the owner only
  int fd = -1;
  std::string name;
  std::string path;  // the lock file fd is open on
};

namespace {

tavro::Mutex gRegistryLock;
std::map<std::string, std::unique_ptr<NamedMutex>> gRegistry GUARDED_BY(gRegistryLock);

// Lock files stay open for the life of the process; they are moved above
// the low descriptors that files opened for a moment are expected to get.
int openLockFile(const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 256);
  if (high < 0) return fd;
  close(fd);
  return high;
}

// A forked child shares the parent's open lock files, and with them the
// parent's flocks: it gets lock files of its own and starts unlocked.
void beforeFork() ACQUIRE(gRegistryLock) { gRegistryLock.Lock(); }
void afterForkParent() RELEASE(gRegistryLock) { gRegistryLock.Unlock(); }
void afterForkChild() RELEASE(gRegistryLock) {
  for (auto &[name, mutex] : gRegistry) {
    close(mutex->fd);
    mutex->fd = -1;  // opened again at the next lock
    new (&mutex->local) std::recursive_mutex();
    mutex->depth = 0;
    mutex->owner.store(noOwner());
  }
  gRegistryLock.Unlock();
}

std::string runDir() {
  std::string dir = tavro::settings::run_dir();
  if (dir.empty()) dir = tavro::data_dir() + "run/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

void loadErrno(int err, StatusBlock *status) { TAVRO_SERVER_LDBLK(TAVRO_FAC_SYSTEM, err, status); }

// flock can be interrupted by a signal; the wait goes on.
int flockRetry(int fd, int op) {
  int rc;
  do rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Takes the flock (op LOCK_EX, maybe with LOCK_NB) on the lock file that
// the name has now: the file is opened again when the run directory
// changed or the file was deleted or replaced while held open, so every
// holder locks the same file. 0, or the errno of the failure.
int takeFileLock(NamedMutex *mutex, int op) {
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string path = NamedMutexPath(mutex->name.c_str());
    if (mutex->fd < 0 || path != mutex->path) {
      if (mutex->fd >= 0) close(mutex->fd);
      mutex->path = path;
      mutex->fd = openLockFile(path);
      if (mutex->fd < 0) return errno;
    }
    if (flockRetry(mutex->fd, op) != 0) return errno;
    struct stat onDisk, held;
    if (stat(path.c_str(), &onDisk) == 0 && fstat(mutex->fd, &held) == 0 &&
        onDisk.st_dev == held.st_dev && onDisk.st_ino == held.st_ino)
      return 0;
    flockRetry(mutex->fd, LOCK_UN);
    close(mutex->fd);
    mutex->fd = -1;
  }
  return ESTALE;
}

}  // namespace

std::string NamedMutexPath(const char *name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string path = runDir();
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                 (*p >= '0' && *p <= '9') || *p == '_' || *p == '-';
    if (plain) {
      path += static_cast<char>(*p);
    } else {
      path += '%';
      path += kHex[*p >> 4];
      path += kHex[*p & 15];
    }
  }
  return path + ".lock";
}

NamedMutex *OpenNamedMutex(const char *name, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (name == nullptr) {
    loadErrno(EINVAL, status);
    return nullptr;
  }
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers,
                 [] { pthread_atfork(beforeFork, afterForkParent, afterForkChild); });
  tavro::MutexLock guard(&gRegistryLock);
  auto found = gRegistry.find(name);
  if (found != gRegistry.end()) return found->second.get();

  std::string path = NamedMutexPath(name);
  int fd = openLockFile(path);
  if (fd < 0) {
    loadErrno(errno, status);
    return nullptr;
  }
  auto mutex = std::make_unique<NamedMutex>();
  mutex->fd = fd;
  mutex->name = name;
  mutex->path = path;
  NamedMutex *result = mutex.get();
  gRegistry.emplace(name, std::move(mutex));
  return result;
}

void LockNamedMutex(NamedMutex *mutex, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (mutex == nullptr) {
    loadErrno(EINVAL, status);
    return;
  }
  mutex->local.lock();
  int err = mutex->depth == 0 ? takeFileLock(mutex, LOCK_EX) : 0;
  if (err != 0) {
    mutex->local.unlock();
    loadErrno(err, status);
    return;
  }
  mutex->depth++;
  mutex->owner.store(std::this_thread::get_id());
}

int TryLockNamedMutex(NamedMutex *mutex, StatusBlock *status) {
  TAVRO_SERVER_INITBLK(status);
  if (mutex == nullptr) {
    loadErrno(EINVAL, status);
    return 0;
  }
  if (!mutex->local.try_lock()) return 0;
  int err = mutex->depth == 0 ? takeFileLock(mutex, LOCK_EX | LOCK_NB) : 0;
  if (err != 0) {
    mutex->local.unlock();
    if (err != EWOULDBLOCK) loadErrno(err, status);
    return 0;
  }
  mutex->depth++;
  mutex->owner.store(std::this_thread::get_id());
  return 1;
}

void UnlockNamedMutex(NamedMutex *mutex) {
  if (mutex == nullptr || mutex->owner.load() != std::this_thread::get_id()) return;
  if (--mutex->depth == 0) {
    mutex->owner.store(noOwner());
    flockRetry(mutex->fd, LOCK_UN);
  }
  mutex->local.unlock();
}
