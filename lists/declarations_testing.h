// What tests do to the scan list update and the process never does: faults
// made on purpose, for the fault guard to catch. Also the update's steps,
// which the fault report names by letter (docs/lists.md, "Fault guard").
#ifndef LISTS_DECLARATIONS_TESTING_H
#define LISTS_DECLARATIONS_TESTING_H

#include <cstdint>

// The steps of updateScanList in the order they run; a path skips those it
// does not need. Each keeps its letter in the fault report whatever the path.
enum class UpdateStep : uint8_t {
  kStart,            // '0': before the first step
  kHeader,           // 'a': the request's size and type
  kParse,            // 'b': the parse and the request's tag list
  kLookup,           // 'c': the entry of the list id and source
  kUnknownList,      // 'd': no entry: only a polled declaration makes one
  kPolledOnly,       // 'e': a declaration joins only a polled entry
  kFrequency,        // 'f': the result's frequency
  kStoredRequest,    // 'g': the entry's stored request
  kTagRemoval,       // 'h': the named tags leave the stored list
  kEntryRemoval,     // 'i': no stored tag stays: the entry goes
  kMerge,            // 'j': the declared tags follow the kept ones
  kRecordSize,       // 'k': the result's data template and record size
  kRequestTemplate,  // 'l': the GET request's template
  kMessageSize,      // 'm': the GET request's size
  kMessage,          // 'n': the GET request written
  kTable,            // 'o': a new entry, or the entry replaced
};

// The letter the fault report writes for step.
char UpdateStepMarker(UpdateStep step);

enum UpdateFaultKind { kUpdateFaultNone = 0, kUpdateFaultException = 1, kUpdateFaultSignal = 2 };

// Makes the next updateScanList calls fault (a C++ exception, or SIGSEGV)
// when they reach `step`; kUpdateFaultNone: never.
void setUpdateScanListFault(UpdateStep step, int kind);
// 1 when this build's guard catches SIGSEGV, SIGBUS and SIGFPE (not under
// a sanitizer that owns those signals).
int updateGuardCatchesSignals();

#endif
