// Shared inside libtavro only.
#ifndef TAVRO_INTERNAL_H
#define TAVRO_INTERNAL_H

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"

namespace tavro {

// Milliseconds since 1970 by the library's clock (the test clock when set).
uint64_t now_ms();
// Records the thread's last library error for tavro_GetLastErrorEx.
void set_last_error(int32_t code, const std::string &text);
// Loads facility 12 code into blk and records it as the last error (its
// text when there is memory for it).
void fail(StatusBlock *blk, int32_t code) noexcept;

// An exception must never leave the library through a function with C
// linkage: it would unwind through the caller's C frames (or the NATS
// client's, on whose threads the callbacks run). Every entry point that
// can throw runs its body in guarded(), which turns an exception into a
// failure loaded into blk (null: the last error only) with the code of
// exception_code(); the value form returns `failed` then.
template <class F>
void guarded(StatusBlock *blk, F &&body) noexcept;
template <class F, class R = std::invoke_result_t<F &>>
R guarded(StatusBlock *blk, std::type_identity_t<R> failed, F &&body) noexcept;

// The code of the exception being handled (only inside a catch):
// TAVRO_E_NOMEM when memory ran out, TAVRO_E_ARG for a length or position
// the standard library refused, TAVRO_E_TRANSPORT for anything else.
int32_t exception_code() noexcept;
// fail() with the code of the exception being handled.
void fail_exception(StatusBlock *blk) noexcept;

template <class F>
void guarded(StatusBlock *blk, F &&body) noexcept {
  try {
    body();
  } catch (...) {
    fail_exception(blk);
  }
}

template <class F, class R>
R guarded(StatusBlock *blk, std::type_identity_t<R> failed, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    fail_exception(blk);
    return failed;
  }
}
// The application name the log and the registration use (a copy: a
// registration may rename it while another thread logs).
std::string app_name();
void set_app_name(const std::string &name, const std::string &node);
// Writes one line to the process log (and the test sink).
void write_log(const char *kind, const char *source, int32_t id, const std::string &text);
// Network text as a log line may show it: printable ASCII as it is, every
// other byte and the backslash as \xHH, so that no name can break or
// forge a line.
std::string printable(const std::string &text);
// The text of one facility/code pair.
std::string code_text(int32_t facility, int32_t code);

}  // namespace tavro

#endif
