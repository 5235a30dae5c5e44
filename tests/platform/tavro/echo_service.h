// A helper service of the NATS tests: this test program, started again as
// a child process, registers a service and echoes every message back to its
// source until a SHUT notification arrives.
#ifndef TESTS_PLATFORM_TAVRO_ECHO_SERVICE_H
#define TESTS_PLATFORM_TAVRO_ECHO_SERVICE_H

#include <string>

#include "tests/support/child_process.h"

// The echo service as a child process (killed by its pid when its owner
// goes).
ChildProcess StartEchoService(const std::string &service, const std::string &natsUrl);
// Runs the echo service and ends the process when the environment asks for
// it; returns at once otherwise.
void RunHelperIfAsked();

#endif
