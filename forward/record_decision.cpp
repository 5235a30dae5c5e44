// The per-record rules of forwarding, in one place.
#include "forward/record_decision.h"

#include "platform/tavro/tavro.h"
#include "queues/stored_record.h"

namespace {

// The header length is checked before the size field is read, so that read stays inside the
// message; bytes beyond the stated size are accepted.
bool wellFormed(const char *message, uint32_t messageSize) {
  if (messageSize < TAVRO_HDR_SIZE) return false;
  uint32_t size = TAVRO_SERVER_MSGSIZE(message);
  return size >= TAVRO_HDR_SIZE && size <= messageSize;
}

}  // namespace

RecordDecision DecideRecord(const char *record, uint32_t length, const RecordContext &context) {
  RecordDecision d;
  d.discarding = context.discarding;
  uint32_t messageSize = 0;
  if (!decodeStoredRecord(record, length, &d.storeTime, &messageSize) ||
      !wellFormed(storedMessage(record), messageSize)) {
    d.action = RecordAction::kDropMalformed;
    return d;
  }
  // The wrapped difference read as signed makes a store time ahead of the clock a negative age,
  // not a huge one.
  int32_t age = static_cast<int32_t>(context.now - d.storeTime);
  // With a limit of 600, age 589 ends the run, while ages 590 to 600 are sent with the flag still
  // set, so records near the limit don't toggle it.
  if (d.discarding && age < context.limitSeconds - kDiscardMargin) d.discarding = false;
  if (age > context.limitSeconds) {
    d.action = RecordAction::kDropOld;
    d.discarding = true;
    return d;
  }
  const char *message = storedMessage(record);
  d.transNum = TAVRO_SERVER_TRANSNUM(message);
  d.catchUp = !context.episodeEndInFlight && InCatchUp(context.episode, d.transNum);
  d.endsCatchUp = EndsCatchUp(context.episode, d.transNum);
  // The age test came first, so a pause record beyond the limit is dropped, not obeyed.
  d.action = TAVRO_SERVER_TRANSTYPE(message) == TAVRO_TT_COLLAB_PAUSE_SOURCE ? RecordAction::kPause
                                                                            : RecordAction::kSend;
  return d;
}
