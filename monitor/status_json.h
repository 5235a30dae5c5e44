// The snapshot and the backlog history as the JSON of /status, which the
// status page reads:
//   {"store_service", "time", "version", "commit", "start_time" (seconds since
//    1970), "uptime_seconds", "sample_seconds", "history_seconds" (the window
//    the history covers when full), "history_times": [...],
//    "process": {"received": {kind: n}, "rejected", "receive_queue_refusals",
//                "list_saves", "dropped_no_entry", RATES, "drain_seconds"},
//    "disk": {"path", "free_bytes", "total_bytes", "reserve_bytes",
//             "growth_bytes_per_second", "seconds_to_full", "full_within_hour"},
//    "destinations": [{"node", "service", "records", "bytes",
//                      "oldest_age_seconds" (null: none queued), "stored",
//                      "forwarded", "dropped_by_age", "refused", "dropped",
//                      "send_failures",
//                      "snf_episode_active", "paused", "history": [n or null],
//                      "limit_bytes" (null: none), RATES, "growth_bytes_per_second",
//                      "catch_up_per_second", "drain_seconds", "seconds_to_full",
//                      "full_by" ("queue", "disk"), "full_within_hour"}]}
//   RATES: "in_per_second_5s", "in_per_second_1m", "out_per_second_5s",
//   "out_per_second_1m". A figure not known yet (or a queue not filling) is
//   null.
#ifndef MONITOR_STATUS_JSON_H
#define MONITOR_STATUS_JSON_H

#include <string>

#include "monitor/backlog_history.h"
#include "monitor/snapshot.h"

std::string StatusJson(const Snapshot &snapshot, const BacklogHistory::View &history,
                       int32_t sampleSeconds, int32_t historySeconds);

// json made safe to stand inside an HTML <script> element: every "<"
// written \u003c (the same string to a JSON reader; "<" stands only in
// strings), so that no value can close the element or open a comment.
std::string ScriptSafeJson(const std::string &json);

#endif
