// The receive log: one trace line after every receive, saying whether a
// message came and, if so, what it is. Written only while informational
// lines are on.
#ifndef CORE_RECEIVE_LOG_H
#define CORE_RECEIVE_LOG_H

#include <cstdint>

#include "base/messaging.h"

// task: the task identity (1 Scanner, 2 Store, 3 Forward; others write
// nothing); length: the receive's result; status: the receive's block.
void WriteReceiveLog(int32_t task, int32_t length, char *message, const StatusBlock *status);

#endif
