// The signals the Store Process handles itself: SIGTERM and SIGINT end it
// as a SHUT notification does (gStopSignal, core/main_loop.h), SIGUSR1 ends
// the hold of the INFINITE argument, SIGHUP reopens the log file (for
// logrotate).
#ifndef CORE_SIGNALS_H
#define CORE_SIGNALS_H

// The first thing main does: installs the four handlers, then unblocks
// the four signals. Before it, a SIGUSR1 ends the process as it ends any
// program that does not handle it; a launcher that signals at once starts
// the process with them blocked, and what it sent waits until here.
void InstallSignalHandlers();

// The INFINITE hold: returns once a SIGUSR1 or a stop signal has come,
// at any time since InstallSignalHandlers, so one sent before the hold
// began ends it at once. Runs before any thread is started.
void HoldUntilReleased();

// True once after each SIGHUP (or several that came together): the main
// loop then reopens the log file.
bool TakeLogReopenRequest();

#endif
