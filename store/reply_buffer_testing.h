// What tests ask of the reply buffers and the process never does.
#ifndef STORE_REPLY_BUFFER_TESTING_H
#define STORE_REPLY_BUFFER_TESTING_H

#include <cstdint>

#include "store/reply_buffer.h"

// The buffer of an index, or null when it was never used (or the index is
// out of range).
const ReplyBuffer *GetReplyBuffer(int32_t index);

#endif
