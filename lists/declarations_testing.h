// What tests do to the scan list update and the process never does: faults
// made on purpose, for the fault guard to catch.
#ifndef LISTS_DECLARATIONS_TESTING_H
#define LISTS_DECLARATIONS_TESTING_H

enum UpdateFaultKind { kUpdateFaultNone = 0, kUpdateFaultException = 1, kUpdateFaultSignal = 2 };

// Makes the next updateScanList calls fault (a C++ exception, or SIGSEGV)
// when the progress marker reaches `marker`; kUpdateFaultNone: never.
void setUpdateScanListFault(char marker, int kind);
// 1 when this build's guard catches SIGSEGV, SIGBUS and SIGFPE (not under
// a sanitizer that owns those signals).
int updateGuardCatchesSignals();

#endif
