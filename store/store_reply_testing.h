// Test hook of the storing path: the per-destination limit of the log
// lines about dropped replies starts again, so that each test sees its
// first line.
#ifndef STORE_STORE_REPLY_TESTING_H
#define STORE_STORE_REPLY_TESTING_H

void ResetDroppedReplyLog();

#endif
