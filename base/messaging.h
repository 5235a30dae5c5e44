// The messaging library calls the Store Process uses: every call of
// platform/tavro/tavro.h (registration, traffic, header accessors, time,
// status blocks, logs, parsers and builders, collaborative calls). The
// program includes this header, never the transport's.
#ifndef BASE_MESSAGING_H
#define BASE_MESSAGING_H

#include "platform/tavro/tavro.h"

#endif
