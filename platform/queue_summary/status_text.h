// The texts of the two status files, from the latest figures of every
// queue: "queue_status.json" and "queue_status.prom". docs/queues.md
// describes both.
#ifndef QUEUE_SUMMARY_STATUS_TEXT_H
#define QUEUE_SUMMARY_STATUS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qsum {

// What the library knows of one queue.
struct QueueFigures {
  int64_t enqueued = 0;
  int64_t dequeued = 0;
  int32_t lastTake = 0;
  bool reported = false;
  int32_t state = 0, count = 0, countTimesRate = 0, sizeMB = 0, sizeTimesFactor = 0;
  int32_t value1 = 0, lastSend = 0;
  float rate = 0, factor = 0;
  int16_t limited = 0;
  int64_t updated = 0;
};

// The queues in the order of `order` (indexes into names and figures).
struct StatusRows {
  const std::vector<std::string> *names;
  const std::vector<QueueFigures> *figures;
  const std::vector<size_t> *order;
};

// Replaces *json and *prom; updated is the time of the files, in seconds.
void RenderStatus(const StatusRows &rows, int64_t updated, std::string *json, std::string *prom);

// Appends text as a JSON string: quoted, escaped, and with every byte that
// is not part of valid UTF-8 written as U+FFFD, so the file always parses.
void AppendJsonString(std::string *out, const std::string &text);

}  // namespace qsum

#endif
