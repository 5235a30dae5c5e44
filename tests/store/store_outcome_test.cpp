// The one table of storing failures: what each status a storing step can
// leave means for the reply, as the block reads top down.
#include "store/store_outcome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "forward/forward_codes.h"
#include "queues/queue_codes.h"
#include "store/store_codes.h"

namespace {

// A block loaded bottom first, as the storing steps load it.
StatusBlock blockOf(const std::vector<std::pair<int32_t, int32_t>> &bottomFirst) {
  StatusBlock b;
  // Initialised before loading, so an empty list gives a block without a failure.
  TAVRO_SERVER_INITBLK(&b);
  // A load goes on top of the earlier ones, so the last pair becomes the top code.
  for (const auto &[facility, code] : bottomFirst) TAVRO_SERVER_LDBLK(facility, code, &b);
  return b;
}

// kSystem goes with errno values such as ENOSPC, kStore with the store's own codes. The same
// number can occur in both, which is why a pair names its facility.
constexpr int32_t kStore = TAVRO_FAC_STORE, kSystem = TAVRO_FAC_SYSTEM;

// Three kinds of failure are told apart: the reply itself is unusable (rejected), its destination
// cannot take it (dropped), or storing failed for some other reason (left unstored). A code that
// the classification does not list counts as left unstored, as the row with facility 12 shows.
TEST(StoreOutcome, EachFailureIsClassifiedOnce) {
  struct Case {
    const char *what;
    std::vector<std::pair<int32_t, int32_t>> block;  // bottom first
    StoreOutcome outcome;
    // The code that settled the outcome, which need not be the top one. For the queue at its size
    // limit, kErrQueueAtSizeLimit lies beneath two general codes and still decides, giving
    // dropped. For the full disk no code in the block is a listed one, so the outcome is left
    // unstored and the top code, kErrRecordNotQueued, is given.
    int32_t deciding;
  } cases[] = {
      {"nothing failed", {}, StoreOutcome::kStored, 0},
      {"GET does not parse", {{kStore, kErrGetReplyRejected}}, StoreOutcome::kRejected,
       kErrGetReplyRejected},
      {"UNS does not parse", {{kStore, kErrUnsReplyRejected}}, StoreOutcome::kRejected,
       kErrUnsReplyRejected},
      {"no entry matches", {{kStore, kErrNoMatchingEntry}}, StoreOutcome::kRejected,
       kErrNoMatchingEntry},
      {"conversion failed", {{12, 5}, {kStore, kErrReplyNotConverted}}, StoreOutcome::kRejected,
       kErrReplyNotConverted},
      {"bad destination name", {{kStore, kErrBadDestinationName}}, StoreOutcome::kDropped,
       kErrBadDestinationName},
      {"store list full", {{kStore, kErrStoreListFull}}, StoreOutcome::kDropped,
       kErrStoreListFull},
      {"record too large", {{kStore, kErrRecordTooLarge}}, StoreOutcome::kDropped,
       kErrRecordTooLarge},
      {"queue at its size limit",
       {{kStore, kErrQueueAtSizeLimit}, {kStore, kErrQueueAppendFailed},
        {kStore, kErrRecordNotQueued}},
       StoreOutcome::kDropped, kErrQueueAtSizeLimit},
      {"queue server: record too long",
       {{kStore, kErrQueueRecordTooLong}, {kStore, kErrQueueAppendFailed},
        {kStore, kErrRecordNotQueued}},
       StoreOutcome::kDropped, kErrQueueRecordTooLong},
      {"disk full",
       {{kSystem, ENOSPC}, {kStore, kErrQueueAppendFailed}, {kStore, kErrRecordNotQueued}},
       StoreOutcome::kLeftUnstored, kErrRecordNotQueued},
      {"write error",
       {{kSystem, EIO}, {kStore, kErrQueueAppendFailed}, {kStore, kErrRecordNotQueued}},
       StoreOutcome::kLeftUnstored, kErrRecordNotQueued},
      {"queue server failed", {{kStore, kErrQueueAppendFailed}, {kStore, kErrRecordNotQueued}},
       StoreOutcome::kLeftUnstored, kErrRecordNotQueued},
      {"no queue", {{kStore, kErrNoQueue}, {kStore, kErrRecordNotQueued}},
       StoreOutcome::kLeftUnstored, kErrRecordNotQueued},
      {"new entry's queue", {{kStore, kErrNewEntryQueue}}, StoreOutcome::kLeftUnstored,
       kErrNewEntryQueue},
      {"new entry's thread", {{kStore, kErrForwardThreadNotStarted}},
       StoreOutcome::kLeftUnstored, kErrForwardThreadNotStarted},
      {"store list not saved", {{kStore, kErrStoreListNotSaved}}, StoreOutcome::kLeftUnstored,
       kErrStoreListNotSaved},
      {"no memory", {{kStore, kErrRecordNoMemory}}, StoreOutcome::kLeftUnstored,
       kErrRecordNoMemory},
      {"tag names", {{kStore, kErrTagNamesNotReplaced}}, StoreOutcome::kLeftUnstored,
       kErrTagNamesNotReplaced},
      // A code of the table means what it says only in its own facility.
      {"13302 of another facility", {{12, kErrBadDestinationName}},
       StoreOutcome::kLeftUnstored, kErrBadDestinationName},
  };
  for (const Case &c : cases) {
    StatusBlock b = blockOf(c.block);
    // No row expects -7, so a call that leaves the value untouched fails, also in the row without
    // a failure, which expects 0.
    int32_t deciding = -7;
    // Not fatal, so one wrong row does not hide the rows after it.
    EXPECT_EQ(ClassifyStoreFailure(&b, &deciding), c.outcome) << c.what;
    EXPECT_EQ(deciding, c.deciding) << c.what;
  }
}

// The order is stored, dropped, left unstored, from light to heavy. Stored and dropped are tried
// both ways round, because a reply for several destinations may meet its failure first or last.
// With one destination dropped and another left unstored, the reply as a whole counts as left
// unstored.
TEST(StoreOutcome, TheHeavierOutcomeWins) {
  EXPECT_EQ(WorseOutcome(StoreOutcome::kStored, StoreOutcome::kDropped), StoreOutcome::kDropped);
  EXPECT_EQ(WorseOutcome(StoreOutcome::kLeftUnstored, StoreOutcome::kDropped),
            StoreOutcome::kLeftUnstored);
  EXPECT_EQ(WorseOutcome(StoreOutcome::kDropped, StoreOutcome::kStored), StoreOutcome::kDropped);
  // Compares the text and not the pointers.
  EXPECT_STREQ(StoreOutcomeName(StoreOutcome::kLeftUnstored), "left unstored");
}

}  // namespace
