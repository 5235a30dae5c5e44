// The replies dlgp_sim sends for its polls.
#ifndef TOOLS_DLGP_SIM_SIM_REPLIES_H
#define TOOLS_DLGP_SIM_SIM_REPLIES_H

#include <cstdint>

#include "tools/dlgp_sim/polls.h"

// Builds the next reply of a poll at time seconds and counts it in p->seq:
// a GET reply with every tag, or an UNS reply with the tags whose value
// changed since the last one sent. Null when a subscription has nothing
// new (or the build failed: *blk says which). Free with TAVRO_SERVER_FREEMSG.
char *BuildPollReply(Poll *p, const ServiceAddress &self, double seconds, uint32_t stringSize,
                     StatusBlock *blk);

#endif
