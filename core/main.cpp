// store_process: the store-and-forward process of one DLGP service.
#include <cstdio>
#include <cstdlib>

#include "core/main_loop.h"
#include "core/startup.h"

int main(int argc, char **argv) {
  int status = RunStartup(argc, argv);
  if (status < 0) {
    RunMainLoop();
    status = 0;
  }
  // The ForwardThreads end with the process: nothing is torn down on the
  // way out, so no destructor runs beside a thread that still forwards.
  std::fflush(nullptr);
  std::_Exit(status);
}
