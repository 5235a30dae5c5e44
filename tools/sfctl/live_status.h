// The live figures of a store process's monitoring endpoint (GET /status),
// cut down to what sfctl status shows. The body comes off the network:
// every field is checked for its type, and what is missing or of another
// type shows as null.
#ifndef TOOLS_SFCTL_LIVE_STATUS_H
#define TOOLS_SFCTL_LIVE_STATUS_H

#include <string>

#include "tools/sfctl/output.h"

// {"store_service", "time", "received": {kind: n}, "rates": {"in_per_second_5s",
// "in_per_second_1m", "out_per_second_5s", "out_per_second_1m",
// "drain_seconds"}, "disk": {"free_bytes", "total_bytes", "reserve_bytes",
// "growth_bytes_per_second", "seconds_to_full", "full_within_hour"},
// "destinations": [{"dest": {node, service}, "records", "bytes",
// "oldest_age_s", "stored", "forwarded", "dropped_by_age", "refused",
// "send_failures", "snf_episode_active", "paused", "limit_bytes", the four
// rates, "growth_bytes_per_second", "drain_seconds", "seconds_to_full",
// "full_by", "full_within_hour"}]}; false with *error when the body is not
// a status document.
bool liveFigures(const std::string &body, Item *figures, std::string *error);

#endif
