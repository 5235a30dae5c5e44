/*
 * Fills in the path, the reserve and the free and total bytes from the settings and one statvfs
 * call; growth and time to full stay as the caller left them.
 */
#include "monitor/disk_room.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "base/process.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"

void ReadDiskFigures(DiskFigures *disk) {
  disk->path = gProcess.directory[0] != '\0' ? std::string(gProcess.directory) : tavro::data_dir();
  // As the queue server reads it (platform/sfqueue/queue_store.cpp).
  disk->reserveBytes = tavro::settings::queue_min_free_mb() << 20;
  struct statvfs vfs;
  if (::statvfs(disk->path.c_str(), &vfs) != 0) {
    disk->freeBytes = disk->totalBytes = -1;
    return;
  }
  // Both block counts are in units of f_frsize: 1000 units of 4096 are 4096000 bytes.
  disk->freeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  disk->totalBytes = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
}
