#include "monitor/status_json.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json processJson(const ProcessFigures &p) {
  json received = json::object();
  for (int32_t k = 0; k < static_cast<int32_t>(ReceivedKind::kCount); ++k)
    received[ReceivedKindName(static_cast<ReceivedKind>(k))] = p.received[k];
  return {{"received", received},
          {"rejected", p.rejected},
          {"receive_queue_refusals", p.receiveQueueRefusals},
          {"list_saves", p.listSaves}};
}

json historyJson(const BacklogHistory::View &history, int32_t index) {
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
          {"send_failures", d.sendFailures},
          {"snf_episode_active", d.episodeActive},
          {"paused", d.paused},
          {"history", historyJson(history, d.index)}};
}

}  // namespace

std::string StatusJson(const Snapshot &snapshot, const BacklogHistory::View &history,
                       int32_t sampleSeconds, int32_t historySeconds) {
  json destinations = json::array();
  for (const DestinationFigures &d : snapshot.destinations)
    destinations.push_back(destinationJson(d, history));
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
              {"destinations", destinations}};
  // Names are escaped to printable ASCII before they get here; the
  // replacing handler keeps any other byte from making the dump fail.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ScriptSafeJson(const std::string &json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}
