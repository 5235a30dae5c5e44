// Status blocks: the newest entry first, empty slots -1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/tavro.h"

extern "C" void TAVRO_SERVER_INITBLK(StatusBlock *blk) {
  if (!blk) return;
  for (int i = 0; i < TAVRO_BLK_SLOTS; ++i) {
    blk->facility[i] = -1;
    blk->code[i] = -1;
  }
}

extern "C" void TAVRO_SERVER_LDBLK(int32_t facility, int32_t code, StatusBlock *blk) {
  if (!blk) return;
  for (int i = TAVRO_BLK_SLOTS - 1; i > 0; --i) {
    blk->facility[i] = blk->facility[i - 1];
    blk->code[i] = blk->code[i - 1];
  }
  blk->facility[0] = facility;
  blk->code[0] = code;
}

extern "C" int TAVRO_ERR_FMTBLK(const char *label, const StatusBlock *blk, char **text,
                                StatusBlock *spare) {
  thread_local std::string buf;
  TAVRO_SERVER_INITBLK(spare);
  if (text) *text = nullptr;
  if (!text || !tavro_failed(blk)) return 0;
  return tavro::guarded(spare, 0, [&] {
    buf.clear();
    for (int i = 0; i < TAVRO_BLK_SLOTS && blk->code[i] != -1; ++i) {
      if (!buf.empty()) buf += '\n';
      char head[96];
      std::snprintf(head, sizeof head, "%s: facility=%d error=%d: ", label ? label : "",
                    static_cast<int>(blk->facility[i]), static_cast<int>(blk->code[i]));
      buf += head;
      buf += tavro::code_text(blk->facility[i], blk->code[i]);
    }
    *text = buf.data();
    return 1;
  });
}

namespace tavro {
namespace {
thread_local int32_t t_last_code = 0;
thread_local std::string t_last_text;
}  // namespace

void set_last_error(int32_t code, const std::string &text) {
  t_last_code = code;
  t_last_text = text;
}

void fail(StatusBlock *blk, int32_t code) noexcept {
  TAVRO_SERVER_LDBLK(TAVRO_FAC_LIB, code, blk);
  try {
    set_last_error(code, code_text(TAVRO_FAC_LIB, code));
  } catch (...) {
    // No memory for the text: the code alone is recorded.
    t_last_code = code;
    t_last_text.clear();
  }
}

int32_t exception_code() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    return TAVRO_E_NOMEM;
  } catch (const std::logic_error &) {
    return TAVRO_E_ARG;
  } catch (...) {
    return TAVRO_E_TRANSPORT;
  }
}

void fail_exception(StatusBlock *blk) noexcept { fail(blk, exception_code()); }

}  // namespace tavro

// The library's last error: 1 means "no such file" (nothing was there to
// act on), any other system failure is its errno plus 1000, a library
// failure its own code. errno is read when no library failure is recorded.
extern "C" int32_t tavro_GetLastErrorEx(char *buf, size_t size) {
  int32_t code = tavro::t_last_code;
  const char *text = tavro::t_last_text.c_str();
  if (code == 0 && errno != 0) {
    code = (errno == ENOENT) ? 1 : errno + 1000;
    text = std::strerror(errno);
  }
  if (buf && size > 0) std::snprintf(buf, size, "%s", text);
  return code;
}
