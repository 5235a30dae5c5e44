// The per-record decision of both ways of forwarding, as a table.
#include "forward/record_decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"
#include "queues/stored_record.h"

namespace {

constexpr uint32_t kNow = 1800000000;
constexpr int32_t kLimit = 3600;

// A stored record of a message of `type` with transaction number transNum,
// stored `age` seconds before kNow. headerSize is what the message header
// claims (0: the true size).
std::vector<char> record(uint32_t type, uint32_t transNum, int32_t age,
                         uint32_t headerSize = 0) {
  std::vector<char> message(TAVRO_HDR_SIZE + 8, 0);
  auto size = static_cast<uint32_t>(message.size());
  tavro::wr32(message.data() + TAVRO_OFF_SIZE, headerSize != 0 ? headerSize : size);
  tavro::wr32(message.data() + TAVRO_OFF_TRANSNUM, transNum);
  tavro::wr32(message.data() + TAVRO_OFF_TRANSTYPE, type);
  std::vector<char> out(storedRecordLength(size));
  encodeStoredRecord(kNow - static_cast<uint32_t>(age), message.data(), size, out.data());
  return out;
}

struct Case {
  const char *what;
  std::vector<char> bytes;
  uint32_t length;  // 0: the whole record
  bool discarding;
  EpisodeState episode;
  bool endInFlight;
  RecordAction action;
  bool catchUp;
  bool endsCatchUp;
  bool discardingAfter;
};

const EpisodeState kNone{};
const EpisodeState kRetrying{true, 30, 50};
const EpisodeState kCatchingUp{true, 0, 50};
const EpisodeState kNoReference{true, 0, 0};

TEST(RecordDecision, Table) {
  const uint32_t msg = TAVRO_TT_MSG, pause = TAVRO_TT_COLLAB_PAUSE_SOURCE;
  const Case cases[] = {
      {"no room for a store time", record(msg, 40, 0), 3, false, kNone, false,
       RecordAction::kDropMalformed, false, false, false},
      {"shorter than a header", record(msg, 40, 0), 4 + TAVRO_HDR_SIZE - 1, false, kNone,
       false, RecordAction::kDropMalformed, false, false, false},
      {"header size past the record", record(msg, 40, 0, 5000), 0, true, kNone, false,
       RecordAction::kDropMalformed, false, false, true},
      {"header size below a header", record(msg, 40, 0, 10), 0, false, kNone, false,
       RecordAction::kDropMalformed, false, false, false},
      {"exactly the limit is sent", record(msg, 40, kLimit), 0, false, kNone, false,
       RecordAction::kSend, false, false, false},
      {"a second past it is dropped", record(msg, 40, kLimit + 1), 0, false, kNone, false,
       RecordAction::kDropOld, false, false, true},
      {"a pause record too old is dropped too", record(pause, 40, kLimit + 1), 0, false, kNone,
       false, RecordAction::kDropOld, false, false, true},
      {"within the margin discarding stays", record(msg, 40, kLimit - kDiscardMargin), 0, true,
       kNone, false, RecordAction::kSend, false, false, true},
      {"well within the limit it ends", record(msg, 40, kLimit - kDiscardMargin - 1), 0, true,
       kNone, false, RecordAction::kSend, false, false, false},
      {"a pause record is obeyed", record(pause, 40, 0), 0, false, kNone, false,
       RecordAction::kPause, false, false, false},
      {"retry pending: no catch-up", record(msg, 40, 0), 0, false, kRetrying, false,
       RecordAction::kSend, false, false, false},
      {"below the reference: catch-up", record(msg, 40, 0), 0, false, kCatchingUp, false,
       RecordAction::kSend, true, false, false},
      {"a pause record in the catch-up", record(pause, 40, 0), 0, false, kCatchingUp, false,
       RecordAction::kPause, true, false, false},
      {"at the reference: ends it", record(msg, 50, 0), 0, false, kCatchingUp, false,
       RecordAction::kSend, false, true, false},
      {"past the reference: ends it", record(msg, 60, 0), 0, false, kCatchingUp, false,
       RecordAction::kSend, false, true, false},
      {"behind the end in flight", record(msg, 40, 0), 0, false, kCatchingUp, true,
       RecordAction::kSend, false, false, false},
      {"no reference: no catch-up, the next send ends it", record(msg, 40, 0), 0, false,
       kNoReference, false, RecordAction::kSend, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(c.bytes.size());
    RecordDecision d =
        DecideRecord(c.bytes.data(), length,
                     RecordContext{kNow, kLimit, c.discarding, c.episode, c.endInFlight});
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.catchUp, c.catchUp);
    EXPECT_EQ(d.endsCatchUp, c.endsCatchUp);
    EXPECT_EQ(d.discarding, c.discardingAfter);
    if (c.action == RecordAction::kSend || c.action == RecordAction::kPause) {
      EXPECT_EQ(d.transNum, tavro::rd32(c.bytes.data() + 4 + TAVRO_OFF_TRANSNUM));
    }
  }
}

}  // namespace
