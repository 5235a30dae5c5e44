/*
 * Parses a status body and copies chosen fields into a new ordered item, so unexpected input
 * cannot raise an exception or pass through unchecked. liveFigures drives the work: it rejects a
 * body that is not a JSON object, then fills each section in turn. Single fields go through
 * scalar, which turns a missing or nested value into null. fieldsOf applies it to one member
 * object and destination to one element of the destinations array. Nothing is kept between calls.
 */
#include "tools/sfctl/live_status.h"

#include <cstddef>
#include <initializer_list>

namespace {

// At most this many destinations are shown: a store process has 15000
// store list slots.
constexpr size_t kMaxDestinations = 15000;

// The field when it is a number or a text, else null.
Item scalar(const nlohmann::json &object, const char *name) {
  auto it = object.find(name);
  // Booleans pass too; arrays, objects and JSON null come back as a null item.
  if (it == object.end() || !(it->is_number() || it->is_string() || it->is_boolean())) return Item();
  if (it->is_string()) return Item(it->get<std::string>());
  if (it->is_boolean()) return Item(it->get<bool>());
  // Tested before the signed case because is_number_integer is also true for unsigned values;
  // 18446744073709551615 would not fit an int64_t.
  if (it->is_number_unsigned()) return Item(it->get<uint64_t>());
  if (it->is_number_integer()) return Item(it->get<int64_t>());
  return Item(it->get<double>());
}

Item destination(const nlohmann::json &d) {
  // Unlike the other fields, a missing or non-text node or service becomes "", so dest holds two
  // texts.
  Item node = scalar(d, "node"), service = scalar(d, "service");
  Item out{{"dest", Item{{"node", node.is_string() ? node : Item("")},
                         {"service", service.is_string() ? service : Item("")}}}};
  for (const char *name : {"records", "bytes"}) out[name] = scalar(d, name);
  out["oldest_age_s"] = scalar(d, "oldest_age_seconds");
  for (const char *name : {"stored", "forwarded", "dropped_by_age", "refused", "send_failures",
                           "snf_episode_active", "paused", "limit_bytes", "in_per_second_5s",
                           "in_per_second_1m", "out_per_second_5s", "out_per_second_1m",
                           "growth_bytes_per_second", "drain_seconds", "seconds_to_full",
                           "full_by", "full_within_hour"})
    out[name] = scalar(d, name);
  return out;
}

// The fields of an object member (null each when it is not an object).
Item fieldsOf(const nlohmann::json &doc, const char *member,
              std::initializer_list<const char *> names) {
  // Static so that the reference o can bind to it, or to the member itself, without a copy.
  static const nlohmann::json kNone = nlohmann::json::object();
  auto it = doc.find(member);
  const nlohmann::json &o = it != doc.end() && it->is_object() ? *it : kNone;
  Item out = Item::object();
  for (const char *name : names) out[name] = scalar(o, name);
  return out;
}

}  // namespace

bool liveFigures(const std::string &body, Item *figures, std::string *error) {
  // With exceptions turned off, malformed text yields a discarded value, which the next test
  // catches.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "the answer is not a JSON object";
    return false;
  }
  Item out{{"store_service", scalar(doc, "store_service")}, {"time", scalar(doc, "time")}};
  // The keys here are the sender's own, not a fixed list. A member that is not an integer is
  // dropped rather than shown as null: {"a": 3, "b": "x"} gives {"a": 3}.
  Item received = Item::object();
  auto process = doc.find("process");
  if (process != doc.end() && process->is_object()) {
    auto r = process->find("received");
    if (r != process->end() && r->is_object())
      for (auto it = r->begin(); it != r->end(); ++it)
        if (it->is_number_integer()) received[it.key()] = it->get<int64_t>();
  }
  out["received"] = received;
  out["rates"] = fieldsOf(doc, "process",
                          {"in_per_second_5s", "in_per_second_1m", "out_per_second_5s",
                           "out_per_second_1m", "drain_seconds"});
  out["disk"] = fieldsOf(doc, "disk",
                         {"free_bytes", "total_bytes", "reserve_bytes", "growth_bytes_per_second",
                          "seconds_to_full", "full_within_hour"});
  Item destinations = Item::array();
  auto d = doc.find("destinations");
  if (d != doc.end() && d->is_array())
    for (const nlohmann::json &one : *d) {
      // The cap counts elements kept; those that are not objects are skipped and do not use it up.
      if (destinations.size() >= kMaxDestinations) break;
      if (one.is_object()) destinations.push_back(destination(one));
    }
  out["destinations"] = destinations;
  *figures = std::move(out);
  return true;
}
