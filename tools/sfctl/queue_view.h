// A read-only view of one store queue directory: it opens every file
// read-only and never recovers, cuts, renames or deletes anything, so it is
// safe beside a running store process (a frame being appended just ends
// the view early).
#ifndef TOOLS_SFCTL_QUEUE_VIEW_H
#define TOOLS_SFCTL_QUEUE_VIEW_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"
#include "queues/stored_record.h"

struct QueueSegment {
  uint64_t seq;
  uint64_t dataEnd;  // where the frames end
  uint32_t records;  // frames from the segment's start (trailer or walk)
  // Bytes after the last frame that checks which are not a frame being
  // appended: damage, which the queue server's next open cuts off.
  uint64_t damagedTail;
};

struct QueueView {
  std::vector<QueueSegment> segments;  // readable ones, oldest first
  uint64_t headSeq = 0;
  uint64_t headOffset = 0;
  uint32_t headIndex = 0;
  bool headFound = false;  // false: reading starts at the oldest segment
  int64_t records = 0;
  int64_t bytes = 0;    // frames from the head to the tail
  int64_t damaged = 0;  // segments that could not be read
  int64_t damagedTailBytes = 0;  // the segments' damagedTail, summed
};

// The start of a record (up to kRecordPrefix bytes: the store time and a
// message header) and its whole length.
constexpr uint32_t kRecordPrefix = kStoredRecordTimeSize + TAVRO_HDR_SIZE;
using RecordVisitor = std::function<bool(const char *prefix, uint32_t length)>;

// False with *error when dir is not a store queue directory.
bool openQueueView(const std::string &dir, QueueView *view, std::string *error);

// Visits the records from the oldest on, at most max of them, each after its
// checksum held; the visitor returns false to stop. Damaged frames are
// skipped with the rest of their segment and counted in *skipped.
void visitQueueRecords(const std::string &dir, const QueueView &view, int64_t max,
                       const RecordVisitor &visit, int64_t *skipped);

// The records from the first-th (0: the oldest) on, at most max of them,
// each whole (store time and message) after its checksum held; the
// visitor returns false to stop. Damage as for visitQueueRecords; a
// skipped stretch's records are not counted towards first.
using WholeRecordVisitor = std::function<bool(const std::string &record)>;
void visitWholeRecords(const std::string &dir, const QueueView &view, int64_t first,
                       int64_t max, const WholeRecordVisitor &visit, int64_t *skipped);

#endif
