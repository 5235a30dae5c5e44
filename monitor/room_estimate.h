// How long until each queue or the disk is full, and how long each
// backlog takes to drain, from a snapshot whose rates are filled in
// (RateWindow::Apply). Pure: the figures in, the estimates written back.
//
// A queue fills at its growth over the last minute (what came in less
// what went out: during an outage, the inflow). Its limit is reached in
// (limit - bytes) / growth; the disk's reserve in (free - reserve) / the
// growth of every growing queue together (a queue that drains frees its
// disk space only as whole segments go). A destination's time to full is
// the sooner of the two, while its queue grows; a queue that does not
// grow has none. A backlog drains in records / the last catch-up rate.
#ifndef MONITOR_ROOM_ESTIMATE_H
#define MONITOR_ROOM_ESTIMATE_H

#include <cstdint>

#include "monitor/snapshot.h"

// The page marks and the alert rule of docs/operations.md fire below this.
inline constexpr int64_t kFullSoonSeconds = 3600;

void EstimateRoom(Snapshot *snapshot);

#endif
