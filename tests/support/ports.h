// Loopback ports for tests that start a server of their own.
#ifndef TESTS_SUPPORT_PORTS_H
#define TESTS_SUPPORT_PORTS_H

// A loopback port nobody listens on now; -1 when none could be had.
int FreeLoopbackPort();
// True when something accepts a connection on the loopback port.
bool PortAnswers(int port);

#endif
