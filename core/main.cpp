// store_process: the store-and-forward process of one DLGP service.
#include <cstdio>
#include <cstdlib>

#include "core/main_loop.h"
#include "core/service_manager.h"
#include "core/signals.h"
#include "core/startup.h"

int main(int argc, char **argv) {
  // First of all: until the handlers are in, a SIGUSR1 or SIGTERM ends the
  // process unhandled. One sent while the process started with them blocked
  // waits, and is handled here.
  InstallSignalHandlers();
  int status = RunStartup(argc, argv);
  if (status < 0) {
    RunMainLoop();
    status = 0;
  }
  ReportStopping();
  // The ForwardThreads end with the process: nothing is torn down on the
  // way out, so no destructor runs beside a thread that still forwards.
  std::fflush(nullptr);
  std::_Exit(status);
}
