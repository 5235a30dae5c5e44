// Start-up of the Store Process: command line, registration, the lists,
// the collaborative configuration and the first connections.
#ifndef CORE_STARTUP_H
#define CORE_STARTUP_H

// -1 when the main loop is to run, else the exit status: 1 after a console
// error, 0 after a failure written to the log. The signal handlers are
// installed before (core/signals.h); with INFINITE it holds until SIGUSR1.
int RunStartup(int argc, char **argv);

#endif
