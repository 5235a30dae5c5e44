// The settings table: every key any program of the system reads, with its
// type, default, range and meaning, and one typed accessor per key
// (tavro::settings::forward_window()). A value is read where it is used,
// as settings.h reads it (the TAVRO_<KEY> variable, else the file, else
// the default); an integer is held to its range here, so no caller clamps.
// CheckSettings, run at start-up, names unknown keys and bad values.
// docs/operations.md, Settings, lists the same keys; a test holds the two
// together.
#ifndef TAVRO_SETTING_TABLE_H
#define TAVRO_SETTING_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

enum class SettingKind : uint8_t {
  kText,    // any text; a path, a name, an address
  kSecret,  // a text that is never written anywhere (password, token)
  kChoice,  // one of the words of `choices`
  kInt,     // a whole number in min..max
  kFlag,    // 1, true, yes, on; anything else is off
};

struct SettingRow {
  std::string_view key;  // lower case, without TAVRO_; for a family the part before "<"
  SettingKind kind;
  std::string_view text_default;  // kText, kSecret, kChoice: "" is none
  int64_t int_default;            // kInt, kFlag (0 or 1)
  int64_t min, max;               // kInt
  std::string_view choices;       // kChoice: "every|batched|os"
  // kInt: empty when a value out of range is held to it; else what the
  // process does instead (the value is then passed on as given).
  std::string_view refused;
  bool family;                    // key + a name: device_<service>
  std::string_view meaning;       // one line
};

// The table: (TEXT|SECRET)(key, default, meaning), CHOICE(key, default,
// choices, meaning), INT(key, default, min, max, refused, meaning),
// FLAG(key, default, meaning). Defaults that depend on another setting
// ("<data_dir>run/") are "" or the plain default here, and their reader
// passes the derived one (see the meaning).
#define TAVRO_SETTING_TABLE(TEXT, SECRET, CHOICE, INT, FLAG)                                    \
  TEXT(nats_url, "nats://127.0.0.1:4222",                                                       \
       "the messaging server, or a comma-separated list of one cluster's servers")              \
  TEXT(node, "", "this node's name; unset: the host's name cut at its first \".\"")              \
  TEXT(data_dir, "./data/", "the data directory; a \"/\" is added when missing")                \
  TEXT(log_dir, "", "folder of the per-process log files; unset: standard error")               \
  FLAG(diag, 0, "1 turns informational log lines on")                                          \
  FLAG(presence, 1, "1: a service announces itself when it registers and when it reconnects")  \
  INT(reconnect_wait_ms, 100, 1, 3600000, "",                                                  \
      "pause between reconnection attempts to the messaging server, ms")                       \
  INT(nats_ping_interval_ms, 1000, 10, 3600000, "",                                            \
      "how often each connection pings the messaging server")                                  \
  INT(nats_ping_max, 2, 1, 1000, "",                                                           \
      "pings left unanswered after which a connection is dropped and made again")              \
  INT(send_connections, 4, 1, 64, "", "server connections the sending threads of a process share") \
  INT(ping_absent_ms, 250, 0, 86400000, "",                                                    \
      "how long a service nobody serves is taken as absent by a ping, ms; 0 asks every time")  \
  INT(receive_queue, 1024, 1, 1000000, "",                                                     \
      "received messages a service holds before its application takes them")                   \
  INT(receive_queue_replies, 256, 0, 1000000, "",                                              \
      "receive queue slots only replies may take (at most receive_queue; default a quarter)")  \
  INT(receive_queue_control, 16, 0, 1000000, "",                                               \
      "receive queue slots only control messages may take (default receive_queue / 64)")       \
  INT(reject_log_ms, 10000, 0, 86400000, "",                                                   \
      "a refused message writes at most one line per sender in this many ms; 0: every line")   \
  INT(stream_window, 256, 1, 65536, "", "messages a stream opened with window 0 has in flight") \
  INT(forward_window, 256, 1, 65536, "",                                                       \
      "records a ForwardThread keeps in flight while it drains a backlog")                     \
  INT(forward_retry_ms, 1000, 1, 3600000, "",                                                  \
      "pause before a ForwardThread sends a failed record again, ms (a presence cuts it short)") \
  INT(stream_receivers, 4096, 1, 1000000, "",                                                  \
      "streams whose sequence a receiving service remembers")                                  \
  TEXT(nats_user, "", "user name for the messaging server")                                     \
  SECRET(nats_password, "", "password for the messaging server")                                \
  SECRET(nats_token, "", "authentication token for the messaging server")                       \
  TEXT(nats_creds, "", "path of a credentials file (JWT and seed) for the messaging server")    \
  TEXT(nats_tls_ca, "", "path of the CA certificates the server's certificate must chain to")   \
  TEXT(nats_tls_cert, "", "path of the client certificate, for servers that verify clients")    \
  TEXT(nats_tls_key, "", "path of the client certificate's key")                                \
  TEXT(nats_inbox_prefix, "", "subject prefix of this process's answers; unset: _INBOX.<nats_user>") \
  TEXT(site_key_file, "", "file of the site key that signs stream openings and acknowledgements") \
  FLAG(msg_size_check, 0, "1 applies the message size limit of the stored header check")       \
  TEXT(collab_file, "", "the collaborative file; unset: <data_dir>collaborative.conf")          \
  TEXT(registry_file, "", "the read-only store configuration; unset: <data_dir>registry.ini")   \
  TEXT(run_dir, "", "folder of the list files' lock files; unset: <data_dir>run/")              \
  CHOICE(queue_sync, "batched", "every|batched|os", "when store queue appends reach the disk")  \
  INT(queue_sync_ms, 200, 1, 3600000, "", "the queue flusher's interval, ms")                   \
  INT(store_batch_messages, 1024, 1, 1000000, "",                                              \
      "messages the store's main loop takes into one batch at most")                           \
  INT(store_batch_ms, 20, 0, 3600000, "", "ms a batch goes on taking waiting messages at most") \
  INT(queue_min_free_mb, 64, 0, 1073741824, "",                                                \
      "an append that would leave less free space (MiB) is refused")                           \
  INT(queue_segment_kb, 65536, 4, 1048576, "", "size (KiB) at which a queue starts a new segment") \
  INT(queue_warn_percent, 80, 1, 100, "",                                                      \
      "fill of the maximum queue file size from which a queue reports mode 1")                 \
  TEXT(dlgp_sim_state, "", "the gateway simulator's state file")                                \
  INT(dlgp_sim_window, 256, 0, 65536, "",                                                      \
      "replies the gateway simulator has in flight per destination; 0: one at a time")         \
  INT(monitor_port, 0, 0, 65535, "the monitoring endpoint is not started",                    \
      "TCP port of store_process's monitoring endpoint; 0: off")                               \
  TEXT(monitor_address, "127.0.0.1", "numeric address the monitoring endpoint listens on")      \
  TEXT(chromium, "", "tests only: the browser the status page test runs")

// The accessors. text(when_unset) and int(when_unset) stand for a default
// derived from another setting; an integer given is still held to its range.
namespace settings {
#define TAVRO_DECLARE_TEXT(k, d, m) \
  std::string k();                  \
  std::string k(std::string_view when_unset);
#define TAVRO_DECLARE_CHOICE(k, d, c, m) std::string k();
#define TAVRO_DECLARE_INT(k, d, lo, hi, r, m) \
  int64_t k();                                \
  int64_t k(int64_t when_unset);
#define TAVRO_DECLARE_FLAG(k, d, m) bool k();
TAVRO_SETTING_TABLE(TAVRO_DECLARE_TEXT, TAVRO_DECLARE_TEXT, TAVRO_DECLARE_CHOICE,
                    TAVRO_DECLARE_INT, TAVRO_DECLARE_FLAG)
#undef TAVRO_DECLARE_TEXT
#undef TAVRO_DECLARE_CHOICE
#undef TAVRO_DECLARE_INT
#undef TAVRO_DECLARE_FLAG

// The family device_<service>: the device of a gateway service, service
// in lower case; when_unset is the service name itself.
std::string device(std::string_view service, std::string_view when_unset);
}  // namespace settings

// Every row, in the order of the table, the family last.
const std::vector<SettingRow> &SettingTable();
// The row of key, a family's row for one of its keys; null for none.
const SettingRow *FindSetting(std::string_view key);

// What is wrong with the settings given: each key of the settings file no
// row knows, and each value (file or TAVRO_ variable) that is no number,
// out of range, or not one of its choices, one line each, saying what the
// process does instead. No text value is quoted (a secret might be in it).
std::vector<std::string> CheckSettings();
// CheckSettings' lines on standard error, each after "program: "; for the
// tools, which have no log.
void WarnAboutSettings(const char *program);

}  // namespace tavro

#endif
