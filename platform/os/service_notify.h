// Telling the service manager how the process is doing: a datagram of
// "NAME=value" lines to the socket named by $NOTIFY_SOCKET (the sd_notify
// protocol), written here by hand so that nothing links to libsystemd.
// Without $NOTIFY_SOCKET (not started by a service manager, or a unit that
// is not Type=notify) every call does nothing and says so.
#ifndef OS_SERVICE_NOTIFY_H
#define OS_SERVICE_NOTIFY_H

#include <cstdint>

// Sends state ("READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=...").
// 0 when it was sent, 1 when there is no service manager to tell, else
// the errno of the failure (ENAMETOOLONG for a socket name that does not
// fit an AF_UNIX address).
int32_t NotifyServiceManager(const char *state);

// The watchdog interval the service manager asks for ($WATCHDOG_USEC), in
// microseconds; 0 when there is none, or when $WATCHDOG_PID names another
// process (the setting was inherited, not meant for this one).
uint64_t ServiceWatchdogUsec();

#endif
