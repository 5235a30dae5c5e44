// Test hooks of the queue server's syncs.
#ifndef SFQUEUE_SFQUEUE_TESTING_H
#define SFQUEUE_SFQUEUE_TESTING_H

#include <string>

namespace sfq {

// Makes every syncfs of a shared sync count as failed, so that each queue
// falls back to its own sync.
void fail_shared_syncs_for_testing(bool fail);
// 1 when the open queue of the store file holds appends or removals not
// synced yet, 0 when not, -1 when no object holds it open.
int queue_unsynced_for_testing(const std::string &store_file);

}  // namespace sfq

#endif
