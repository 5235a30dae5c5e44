// Shared inside libtavro only.
#ifndef TAVRO_INTERNAL_H
#define TAVRO_INTERNAL_H

#include <cstdint>
#include <string>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"

namespace tavro {

// Milliseconds since 1970 by the library's clock (the test clock when set).
uint64_t now_ms();
// Records the thread's last library error for tavro_GetLastErrorEx.
void set_last_error(int32_t code, const std::string &text);
// Loads facility 12 code into blk and records it as the last error.
void fail(StatusBlock *blk, int32_t code);
// The application name the log and the registration use.
const std::string &app_name();
void set_app_name(const std::string &name, const std::string &node);
// Writes one line to the process log (and the test sink).
void write_log(const char *kind, const char *source, int32_t id, const std::string &text);
// The text of one facility/code pair.
std::string code_text(int32_t facility, int32_t code);

}  // namespace tavro

#endif
