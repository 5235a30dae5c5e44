/*
 * Builds one JSON document from a snapshot and the backlog history, and escapes such a text for
 * embedding in a page. Small helpers each turn one part into a JSON value, and StatusJson joins
 * them and adds the process's rates last. Nothing is computed here but the uptime, the rounding
 * and the one-hour marks, so the rates and estimates must already be in the snapshot. Negative
 * numbers that stand for "not known" become null on the way out.
 */
#include "monitor/status_json.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "monitor/room_estimate.h"

using nlohmann::json;

namespace {

// A rate or an estimate: null while it is not known (negative), rates
// to a hundredth.
json rateJson(double v) {
  // 12.3456 becomes 12.35, and the -1 of an unknown rate becomes null.
  return v < 0 ? json(nullptr) : json(std::round(v * 100.0) / 100.0);
}
json secondsJson(int64_t v) { return v < 0 ? json(nullptr) : json(v); }

void putRates(const FlowRates &r, json *o) {
  (*o)["in_per_second_5s"] = rateJson(r.in5s);
  (*o)["in_per_second_1m"] = rateJson(r.in1m);
  (*o)["out_per_second_5s"] = rateJson(r.out5s);
  (*o)["out_per_second_1m"] = rateJson(r.out1m);
}

// Gives nullptr when nothing is filling; the caller must test for it before making a JSON string
// of it.
const char *fullByName(FullBy by) {
  return by == FullBy::kQueue ? "queue" : by == FullBy::kDisk ? "disk" : nullptr;
}

// Adds to the object o points to and keeps the keys already there. The growth does not go through
// rateJson, because a draining queue has a true negative growth: -250.5 is written as it is, and
// growthKnown alone decides on null. The one-hour mark includes its bound: 3600 seconds sets it,
// 3601 does not, and -1 never does.
void putLive(const DestinationFigures &d, json *o) {
  const DestinationLive &l = d.live;
  (*o)["limit_bytes"] = d.limitBytes > 0 ? json(d.limitBytes) : json(nullptr);
  putRates(l.rates, o);
  (*o)["growth_bytes_per_second"] =
      l.growthKnown ? json(std::round(l.growthBytesPerSecond * 100.0) / 100.0) : json(nullptr);
  (*o)["catch_up_per_second"] = rateJson(l.catchUpPerSecond);
  (*o)["drain_seconds"] = secondsJson(l.drainSeconds);
  (*o)["seconds_to_full"] = secondsJson(l.secondsToFull);
  const char *by = fullByName(l.fullBy);
  (*o)["full_by"] = by ? json(by) : json(nullptr);
  (*o)["full_within_hour"] = l.secondsToFull >= 0 && l.secondsToFull <= kFullSoonSeconds;
}

json diskJson(const DiskFigures &disk) {
  // A braced list whose elements are all pairs led by a string becomes a JSON object; one element
  // of another shape would turn the whole list into an array.
  return {{"path", disk.path},
          {"free_bytes", disk.freeBytes < 0 ? json(nullptr) : json(disk.freeBytes)},
          {"total_bytes", disk.totalBytes < 0 ? json(nullptr) : json(disk.totalBytes)},
          {"reserve_bytes", disk.reserveBytes},
          {"growth_bytes_per_second", std::round(disk.growthBytesPerSecond * 100.0) / 100.0},
          {"seconds_to_full", secondsJson(disk.secondsToFull)},
          {"full_within_hour", disk.secondsToFull >= 0 && disk.secondsToFull <= kFullSoonSeconds}};
}

json processJson(const ProcessFigures &p) {
  // Keyed by the kind's name, so two kinds with the same name would share one entry and the later
  // count would replace the earlier.
  json received = json::object();
  for (int32_t k = 0; k < static_cast<int32_t>(ReceivedKind::kCount); ++k)
    received[ReceivedKindName(static_cast<ReceivedKind>(k))] = p.received[k];
  return {{"received", received},
          {"rejected", p.rejected},
          {"receive_queue_refusals", p.receiveQueueRefusals},
          {"list_saves", p.listSaves},
          {"dropped_no_entry", p.droppedNoEntry}};
}

json historyJson(const BacklogHistory::View &history, int32_t index) {
  // Starts as an array so that a destination without history gives [] and not null. The page
  // matches the values to the newest of history_times, so a history may be shorter than the times
  // but must end with the latest sample.
  json out = json::array();
  auto it = history.records.find(index);
  if (it == history.records.end()) return out;
  for (int64_t v : it->second) out.push_back(v < 0 ? json(nullptr) : json(v));
  return out;
}

json destinationJson(const DestinationFigures &d, const BacklogHistory::View &history) {
  return {{"node", d.node},
          {"service", d.service},
          {"records", d.records},
          {"bytes", d.bytes},
          {"oldest_age_seconds", d.oldestAgeSeconds < 0 ? json(nullptr) : json(d.oldestAgeSeconds)},
          {"stored", d.stored},
          {"forwarded", d.forwarded},
          {"dropped_by_age", d.droppedByAge},
          {"refused", d.refused},
          {"dropped", d.dropped},
          {"send_failures", d.sendFailures},
          {"snf_episode_active", d.episodeActive},
          {"paused", d.paused},
          {"history", historyJson(history, d.index)}};
}

json liveDestinationJson(const DestinationFigures &d, const BacklogHistory::View &history) {
  json o = destinationJson(d, history);
  putLive(d, &o);
  return o;
}

}  // namespace

std::string StatusJson(const Snapshot &snapshot, const BacklogHistory::View &history,
                       int32_t sampleSeconds, int32_t historySeconds) {
  // An explicit array, since a default json value is null and the page calls slice on the
  // destinations even when there are none.
  json destinations = json::array();
  for (const DestinationFigures &d : snapshot.destinations)
    destinations.push_back(liveDestinationJson(d, history));
  json doc = {{"store_service", snapshot.storeService},
              {"time", snapshot.time},
              {"version", snapshot.version},
              {"commit", snapshot.commit},
              {"start_time", snapshot.startTime},
              {"uptime_seconds", snapshot.time > snapshot.startTime && snapshot.startTime != 0
                                     ? snapshot.time - snapshot.startTime
                                     : 0},
              {"sample_seconds", sampleSeconds},
              {"history_seconds", historySeconds},
              {"history_times", history.times},
              {"process", processJson(snapshot.process)},
              {"disk", diskJson(snapshot.disk)},
              {"destinations", destinations}};
  // The "process" object exists by now, so these calls add to the counters already in it. Done
  // before the document was built, they would be lost when it was assigned.
  putRates(snapshot.processLive.rates, &doc["process"]);
  doc["process"]["drain_seconds"] = secondsJson(snapshot.processLive.drainSeconds);
  // Names are escaped to printable ASCII before they get here; the
  // replacing handler keeps any other byte from making the dump fail.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ScriptSafeJson(const std::string &json) {
  std::string out;
  // Room for a text without "<"; each one found makes the result five characters longer than the
  // input.
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}
