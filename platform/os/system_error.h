// The system's text for an error number.
#ifndef OS_SYSTEM_ERROR_H
#define OS_SYSTEM_ERROR_H

#include <cstdint>
#include <string>

// Sets *text to the system's message for code and returns 0; returns the
// error of the look-up (EINVAL) when the system has no message for it.
int32_t SystemErrorText(int32_t code, std::string *text);

#endif
