// The table of storing failures. A code appears once here and nowhere
// else decides what a failure means: docs/queues.md shows the same table.
#include "store/store_outcome.h"

#include "queues/queue_codes.h"
#include "store/store_codes.h"

namespace {

struct Row {
  int32_t facility;
  int32_t code;
  StoreOutcome outcome;
};

// Facility and code must both match. No pair appears twice, so the order of the rows does not
// matter.
const Row kRows[] = {
    {TAVRO_FAC_STORE, kErrGetReplyRejected, StoreOutcome::kRejected},
    {TAVRO_FAC_STORE, kErrUnsReplyRejected, StoreOutcome::kRejected},
    {TAVRO_FAC_STORE, kErrNoMatchingEntry, StoreOutcome::kRejected},
    {TAVRO_FAC_STORE, kErrReplyNotConverted, StoreOutcome::kRejected},
    {TAVRO_FAC_STORE, kErrBadDestinationName, StoreOutcome::kDropped},
    {TAVRO_FAC_STORE, kErrStoreListFull, StoreOutcome::kDropped},
    {TAVRO_FAC_STORE, kErrRecordTooLarge, StoreOutcome::kDropped},
    {TAVRO_FAC_STORE, kErrQueueRecordTooLong, StoreOutcome::kDropped},
    {TAVRO_FAC_STORE, kErrQueueAtSizeLimit, StoreOutcome::kDropped},
};

}  // namespace

// The first slot whose code has a row decides, and codes without one are passed over. With
// kErrRecordNotQueued in slot 0 and kErrQueueAtSizeLimit in slot 1, both of the store facility,
// the result is kDropped and decidingCode is the latter.
StoreOutcome ClassifyStoreFailure(const StatusBlock *status, int32_t *decidingCode) {
  if (decidingCode != nullptr) *decidingCode = 0;
  if (!tavro_failed(status)) return StoreOutcome::kStored;
  // Stands unless a row matches, so an unlisted failure still reports its first code.
  if (decidingCode != nullptr) *decidingCode = status->code[0];
  // A code of zero or below ends the walk, even with slots left.
  for (int32_t i = 0; i < TAVRO_BLK_SLOTS && status->code[i] > 0; ++i) {
    for (const Row &row : kRows) {
      if (row.facility != status->facility[i] || row.code != status->code[i]) continue;
      if (decidingCode != nullptr) *decidingCode = row.code;
      return row.outcome;
    }
  }
  return StoreOutcome::kLeftUnstored;
}

StoreOutcome WorseOutcome(StoreOutcome a, StoreOutcome b) {
  // The ranking is the numeric order of the StoreOutcome enumerators, so reordering them changes
  // which outcome wins.
  return static_cast<int32_t>(a) >= static_cast<int32_t>(b) ? a : b;
}

const char *StoreOutcomeName(StoreOutcome outcome) {
  switch (outcome) {
    case StoreOutcome::kStored: return "stored";
    case StoreOutcome::kNothingToStore: return "nothing to store";
    case StoreOutcome::kRejected: return "rejected";
    case StoreOutcome::kDropped: return "dropped";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumeration.
    case StoreOutcome::kLeftUnstored: break;
  }
  return "left unstored";
}
