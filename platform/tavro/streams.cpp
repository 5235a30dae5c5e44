// The stream calls: TAVRO_STREAM_OPEN, SEND, POLL, RESET and CLOSE.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/stream_sender.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"

// C entry points over a StreamSender, which holds a stream's state between calls behind an opaque
// handle. Each call first resets the status block, then does its work inside guarded, so that no
// exception crosses into C callers. OPEN creates the handle that the other calls take, and CLOSE
// destroys it. Argument checks happen here; sequencing and acknowledgements are left to the
// sender.
struct TavroStream {
  tavro::StreamSender sender;
};

namespace tavro {
namespace {

constexpr int64_t kWindowMax = 65536;

// Looks at no more than TAVRO_NAME_LEN bytes, so a field without a terminator is refused rather
// than read past: 31 characters pass, 32 fail, as does an empty name. On failure *out is left as
// it was.
bool name_of(const char *field, std::string *out) {
  size_t n = strnlen(field, TAVRO_NAME_LEN);
  if (n == 0 || n >= TAVRO_NAME_LEN) return false;
  out->assign(field, n);
  return true;
}

}  // namespace
}  // namespace tavro

extern "C" void TAVRO_STREAM_OPEN(const ServiceAddress *dest, int32_t window,
                                  int32_t timeout_tenths, TavroStream **stream,
                                  StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  // Cleared before any check, so a failed open leaves the caller a null handle, which CLOSE
  // accepts.
  if (stream) *stream = nullptr;
  tavro::guarded(blk, [&] {
    std::string node, service;
    // The null tests must stay ahead of the name_of calls, which read through dest.
    if (!dest || !stream || window < 0 || window > tavro::kWindowMax || timeout_tenths <= 0 ||
        !tavro::name_of(dest->node, &node) || !tavro::name_of(dest->service, &service))
      return tavro::fail(blk, TAVRO_E_ARG);
    if (window == 0)
      window = static_cast<int32_t>(
          tavro::settings::stream_window());
    std::unique_ptr<tavro::StreamLink> link;
    if (int32_t code = tavro::transport_open_stream(node, service, &link))
      return tavro::fail(blk, code);
    // Multiplied in 64 bits, then capped: 30,000,000 tenths make 3,000,000,000 ms, which would
    // overflow an int32_t and becomes INT32_MAX.
    int64_t timeout_ms = std::min<int64_t>(int64_t{timeout_tenths} * 100, INT32_MAX);
    *stream = new TavroStream{tavro::StreamSender(std::move(link), static_cast<uint32_t>(window),
                                                  static_cast<int32_t>(timeout_ms))};
  });
}

extern "C" void TAVRO_STREAM_SEND(TavroStream *stream, const char *msg, uint64_t *seq,
                                  StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    if (!stream || !msg || !seq) return tavro::fail(blk, TAVRO_E_ARG);
    // The length is the message's own size word, so msg must point to at least that many readable
    // bytes.
    size_t len = tavro::rd32(msg + TAVRO_OFF_SIZE);
    if (tavro::wire::check_frame(msg, len, nullptr) != 0)
      return tavro::fail(blk, TAVRO_E_MALFORMED);
    if (int32_t code = stream->sender.send(msg, len, seq)) tavro::fail(blk, code);
  });
}

extern "C" void TAVRO_STREAM_POLL(TavroStream *stream, int32_t wait_ms, uint64_t *acked_upto,
                                  uint64_t *failed_from, int32_t *fail_code, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    if (!stream) return tavro::fail(blk, TAVRO_E_ARG);
    // A failed stream is reported through failed_from and fail_code, not through blk.
    tavro::StreamState st = stream->sender.poll(wait_ms);
    if (acked_upto) *acked_upto = st.acked;
    if (failed_from) *failed_from = st.failed_from;
    if (fail_code) *fail_code = st.code;
  });
}

extern "C" void TAVRO_STREAM_RESET(TavroStream *stream, uint64_t from_seq, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    if (!stream) return tavro::fail(blk, TAVRO_E_ARG);
    if (int32_t code = stream->sender.reset(from_seq)) tavro::fail(blk, code);
  });
}

extern "C" void TAVRO_STREAM_PROBE(TavroStream *stream, int32_t *takes, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] {
    if (!stream || !takes) return tavro::fail(blk, TAVRO_E_ARG);
    bool streams = false;
    // On failure *takes is not written, so read blk first.
    if (int32_t code = stream->sender.probe(&streams)) return tavro::fail(blk, code);
    *takes = streams ? 1 : 0;
  });
}

extern "C" void TAVRO_STREAM_CLOSE(TavroStream *stream, StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  tavro::guarded(blk, [&] { delete stream; });
}
