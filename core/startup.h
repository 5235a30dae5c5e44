// Start-up of the Store Process: command line, registration, the lists,
// the collaborative configuration and the first connections.
#ifndef CORE_STARTUP_H
#define CORE_STARTUP_H

#include <csignal>

// Cleared by SIGUSR1: ends the hold that the INFINITE argument starts.
extern volatile std::sig_atomic_t gHoldFlag;

// -1 when the main loop is to run, else the exit status: 1 after a console
// error, 0 after a failure written to the log.
int RunStartup(int argc, char **argv);

#endif
