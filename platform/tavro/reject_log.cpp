/*
 * Rations log lines per sender. line looks up the sender's entry and either returns the text to
 * write or counts it as left out; note supplies the clock and the configured period, and writes
 * whatever comes back after the lock is released.
 */
#include "platform/tavro/reject_log.h"

#include "platform/tavro/internal.h"
#include "platform/tavro/receive_queue.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {

namespace {
constexpr const char *kOtherSenders = "(other senders)";
}  // namespace

std::string RejectLog::line(const std::string &sender, const std::string &text, int64_t now_ms,
                            int64_t period_ms) {
  MutexLock lock(&mu_);
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    // A full table first forgets the senders that fell quiet, so a new
    // name on every message neither grows it nor buys a line each.
    if (senders_.size() >= max_senders_) {
      std::erase_if(senders_, [&](const auto &e) {
        // An entry with a count not yet reported stays, or that count would be lost.
        return e.second.left_out == 0 && now_ms - e.second.last_ms >= period_ms;
      });
    }
    // If the table is still full, the shared entry is used, so it holds at most max_senders_ + 1
    // entries.
    auto [pos, fresh] =
        senders_.try_emplace(senders_.size() >= max_senders_ ? kOtherSenders : sender);
    it = pos;
    if (fresh) {
      it->second.last_ms = now_ms;
      return text;
    }
  }
  Entry &e = it->second;
  // Measured from the last written line. With a period of 1000, texts at 0, 200, 900 and 1000 give
  // two lines, the second reporting 2 more.
  if (period_ms > 0 && now_ms - e.last_ms < period_ms) {
    ++e.left_out;
    return {};
  }
  std::string out = text;
  if (e.left_out > 0)
    out += " (" + std::to_string(e.left_out) + " more refused from " + it->first +
           " since the last line)";
  e.last_ms = now_ms;
  e.left_out = 0;
  return out;
}

void RejectLog::note(const std::string &sender, const std::string &text) {
  int64_t period = settings::reject_log_ms();
  std::string out = line(sender, text, steady_ms(), period < 0 ? 0 : period);
  if (!out.empty()) write_log("MSG", app_name().c_str(), 0, out);
}

std::string reject_sender(const char *msg, size_t len, const char *subject) {
  if (msg && len >= TAVRO_HDR_SIZE)
    return printable(wire::field_name(msg + TAVRO_OFF_MSGSRC)) + "/" +
           printable(wire::field_name(msg + TAVRO_OFF_MSGSRC + TAVRO_NAME_LEN));
  return "subject " + printable(subject ? subject : "");
}

}  // namespace tavro
