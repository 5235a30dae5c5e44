// A mutex shared by every thread and process that uses the same name: a
// process-local recursive lock plus flock on a lock file named after the
// mutex in the runtime directory (setting run_dir, default
// "<data dir>run/"). The kernel drops the flock of a process that dies, so
// a dead holder never keeps the others waiting.
#ifndef OS_NAMED_MUTEX_H
#define OS_NAMED_MUTEX_H

#include <string>

#include "platform/tavro/tavro.h"

struct NamedMutex;

// Failures load the errno (facility 1) and nothing else: callers that
// report in a facility of their own load their code on top.
//
// The process's one mutex of that name, made on first use; null with the
// errno loaded when its lock file cannot be made.
NamedMutex *OpenNamedMutex(const char *name, StatusBlock *status);
// Waits without a time limit. The owning thread may lock again; each lock
// needs its unlock.
void LockNamedMutex(NamedMutex *mutex, StatusBlock *status);
// 1 when the caller now holds the mutex, 0 when another holder has it.
int TryLockNamedMutex(NamedMutex *mutex, StatusBlock *status);
// Releases one level; a thread that does not hold the mutex changes nothing.
void UnlockNamedMutex(NamedMutex *mutex);

// The lock file of a name ("<run dir><escaped name>.lock"): bytes other
// than letters, digits, "_" and "-" are written as %XX.
std::string NamedMutexPath(const char *name);

#endif
