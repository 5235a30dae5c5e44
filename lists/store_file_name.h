// The store file name of a destination: "<dir>TAVRO_STORE_<node>.<service>",
// also the name of the destination's store queue.
#ifndef LISTS_STORE_FILE_NAME_H
#define LISTS_STORE_FILE_NAME_H

#include "base/messaging.h"

// The directory is the process's store directory ("/" appended when it has
// none), else the data directory; the node is cut at its first "." as the
// transport cuts it, so "HW.5826" and "HW" have one name and "HW_5826"
// another. Null when a name (the cut node included) is empty, fills its
// 32 bytes without a NUL, holds "/", ".." or a control character, or the
// result does not fit 1028 bytes. The buffer is the calling thread's and is
// rebuilt at every call.
const char *MakeStoreFileName(const ServiceAddress *dest);

#endif
