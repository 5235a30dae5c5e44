// A store queue's summary and state by name: what the queue server's
// positional summary call says, translated once here (queues/
// sf_queue_objects.cpp), and the states a ForwardThread reports for it.
#ifndef QUEUES_QUEUE_STATE_H
#define QUEUES_QUEUE_STATE_H

#include <cstddef>
#include <cstdint>
#include <string>

// The queue's fill as the queue server tells it. The server may answer a
// value outside the three (the enum holds any 32-bit value): the state
// rule then gives QueueState::kUnknown. kUnknown is the summary cleared
// before the server answered.
enum class QueueMode : int32_t {
  kUnknown = -1,
  kNormal = 0,   // below queue_warn_percent of the maximum queue file size
  kWarning = 1,  // above it
  kFull = 2,     // the last append was refused for want of room
};

// The state a ForwardThread reports to the queue summary library, which
// writes its number (0..7) to queue_status.json and queue_status.prom:
// the numbers are what operators and dashboards read, so they never move.
enum class QueueState : int32_t {
  kUnknown = -1,            // the summary's mode is none of the three
  kNormal = 0,
  kSendFailing = 1,         // 4 or more sends failed in a row, the queue normal
  kSendFailingWarning = 2,  // ... the queue in warning; also a paused queue
  kSendFailingFull = 3,     // ... the queue full
  kRecovering = 4,          // was in trouble, still appending faster than 20/s
  kWarning = 5,             // sends work, the queue in warning
  kFull = 6,                // sends work, the queue full
  kDiscarding = 7,          // records older than the time in queue are dropped
};
// A paused thread reports kPaused (kDiscarding while it drops old records).
inline constexpr QueueState kPaused = QueueState::kSendFailingWarning;

// The longest name and text a summary carries: the buffers the callers
// always gave (2048 and 1024 bytes with the terminator). A longer answer
// fails the summary (13634 for the name, 13638 for a text) rather than
// reaching a caller cut.
inline constexpr size_t kQueueSummaryNameMax = 2047;
inline constexpr size_t kQueueSummaryTextMax = 1023;

// One queue's summary (docs/queues.md, "Summary values"). The queue
// server's call gives the same values by position: countA..C are records,
// refusedAppends, damagedStretches; text1..3 modeText, directory,
// syncPolicy; value1..3 fillPercent, maxSizeMiB, segments; factor1..3
// appendRate, removeRate, fillRatio.
struct QueueSummary {
  std::string name;              // the store file name's last component
  int32_t records = 0;           // records in the queue
  int32_t refusedAppends = 0;    // appends refused since the queue was opened
  int32_t damagedStretches = 0;  // damaged stretches met since it was opened
  QueueMode mode = QueueMode::kUnknown;
  std::string modeText;          // "normal", "warning", "full"
  int32_t fillPercent = 0;       // of the maximum queue file size (0: no limit)
  int32_t maxSizeMiB = 0;        // the maximum queue file size (0: no limit)
  int32_t segments = 0;          // segment files
  std::string directory;         // the queue directory
  std::string syncPolicy;        // queue_sync
  double appendRate = 0;         // records appended per second
  double removeRate = 0;         // records removed per second
  double fillRatio = 0;          // fillPercent as a ratio 0..1
  int64_t totalBytes = 0;        // bytes of the frames from head to tail
};

// The state rule: failing sends (4 or more in a row) outrank the mode and
// discarding outranks both; after failing sends a queue is kRecovering,
// and from kRecovering, kWarning or kFull it is kNormal again once its
// append rate is 20 records per second or less.
QueueState ComputeSFQueueState(QueueMode mode, QueueState previous, float appendRate,
                               int32_t failures, int16_t discarding);

#endif
