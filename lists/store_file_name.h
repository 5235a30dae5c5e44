// The store file name of a destination: "<dir>TAVRO_STORE_<node>.<service>",
// also the name of the destination's store queue.
#ifndef LISTS_STORE_FILE_NAME_H
#define LISTS_STORE_FILE_NAME_H

#include "base/messaging.h"

// The directory is the process's store directory ("/" appended when it has
// none), else the data directory; dots of the node name become "_". Null
// when a name is empty, holds "/", ".." or a control character, or the
// result does not fit 1028 bytes. The buffer is the calling thread's and is
// rebuilt at every call.
const char *MakeStoreFileName(const ServiceAddress *dest);

#endif
