// The room left on the file system of the store queues, as the queue
// server sees it: free bytes to an unprivileged writer (statvfs f_bavail)
// and the reserve below which it refuses appends (queue_min_free_mb).
#ifndef MONITOR_DISK_ROOM_H
#define MONITOR_DISK_ROOM_H

#include "monitor/live_figures.h"

// The store directory (the command line's, else the data directory), its
// free and total bytes (-1 when statvfs fails) and the reserve.
void ReadDiskFigures(DiskFigures *disk);

#endif
