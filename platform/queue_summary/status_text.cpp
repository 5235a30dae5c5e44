// Both status files are written by hand rather than through a JSON tree:
// with 15000 queues the files are rewritten every second, and building,
// printing and freeing a tree of that size cost more than everything else
// the idle process does. The layout is that of a JSON printer with an
// indent of two, keys in alphabetical order.
#include "platform/queue_summary/status_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qsum {
namespace {

// The longest value, INT64_MIN, takes 20 characters. to_chars writes no terminating NUL, so the
// text is appended by its end pointer.
void appendInt(std::string *out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Shortest text that reads back as the same double; a whole number keeps
// a ".0" so that it stays a floating-point number; NaN and infinities,
// which JSON cannot hold, are null.
void appendJsonDouble(std::string *out, double v) {
  if (!std::isfinite(v)) {
    out->append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
  // An exponent already marks a floating-point number: 5 becomes "5.0", while "1e+22" stays as it
  // is.
  bool plain = true;
  for (char *p = buf; p != r.ptr; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E') plain = false;
  if (plain) out->append(".0");
}

// A Prometheus sample value: whole numbers as integers, others as the
// shortest text that reads back the same.
void appendPromValue(std::string *out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Below 2^53 the cast to int64_t is in range and exact, so 3.0 prints as "3". Larger whole
  // numbers take the general path below.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    appendInt(out, static_cast<int64_t>(v));
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at p (end excluded), 0 when invalid.
size_t utf8Length(const unsigned char *p, const unsigned char *end) {
  unsigned char c = p[0];
  // C0 and C1 could only begin overlong forms and F5 upward lies beyond Unicode, so these lead
  // bytes get 0, as do stray continuation bytes.
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
           : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // Catches a sequence cut off by the end of the text before its later bytes are read.
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // The lead byte alone cannot rule out these cases; for example ED A0 80 would decode to the
  // surrogate U+D800. p[1] is readable, as n is at least 3 here.
  if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
  if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
  if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
  return n;
}

// Escapes the three characters that would end or break a quoted label: backslash, double quote and
// newline. Other bytes pass unchanged, without the UTF-8 check that the JSON side makes.
void appendPromLabel(std::string *out, const std::string &s) {
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    if (c == '\n') {
      out->append("\\n");
      continue;
    }
    out->push_back(c);
  }
}

// Writes the indent and the key only; the caller must add the value and the separator. Names go in
// unescaped, so they have to be plain literals.
void field(std::string *out, const char *name) {
  out->append("      \"");
  out->append(name);
  out->append("\": ");
}

// Ends with a comma, as the helpers for doubles and booleans do, so none of them can write the
// last member of an object.
void intField(std::string *out, const char *name, int64_t v) {
  field(out, name);
  appendInt(out, v);
  out->append(",\n");
}

void doubleField(std::string *out, const char *name, double v) {
  field(out, name);
  appendJsonDouble(out, v);
  out->append(",\n");
}

void boolField(std::string *out, const char *name, bool v) {
  field(out, name);
  out->append(v ? "true,\n" : "false,\n");
}

// The calls stand in alphabetical order of the keys, and a new field has to be slotted in
// accordingly. The text ends without a newline because RenderStatus puts the separator before each
// following queue.
void appendQueue(std::string *out, const std::string &name, const QueueFigures &e) {
  out->append("    {\n");
  doubleField(out, "append_rate", e.rate);
  intField(out, "dequeued", e.dequeued);
  intField(out, "enqueued", e.enqueued);
  intField(out, "fill_percent", e.value1);
  doubleField(out, "fill_ratio", e.factor);
  intField(out, "last_send", e.lastSend);
  intField(out, "last_take", e.lastTake);
  field(out, "name");
  AppendJsonString(out, name);
  out->append(",\n");
  intField(out, "records", e.count);
  intField(out, "records_times_rate", e.countTimesRate);
  boolField(out, "reported", e.reported);
  boolField(out, "size_limited", e.limited != 0);
  intField(out, "size_mib", e.sizeMB);
  intField(out, "size_times_fill", e.sizeTimesFactor);
  intField(out, "state", e.state);
  // The last member, written without the helper to avoid a trailing comma.
  field(out, "updated");
  appendInt(out, e.updated);
  out->append("\n    }");
}

// get is a plain function pointer, so the lambdas in the table must not capture anything.
struct Metric {
  const char *name, *help, *type;
  double (*get)(const QueueFigures &);
};

// The order here is the order in the Prometheus file. Each value passes through double, which
// holds whole numbers exactly up to 2^53.
const Metric kMetrics[] = {
    {"tavro_queue_state", "queue state 0..7 as the forward thread computed it", "gauge",
     [](const QueueFigures &e) { return double(e.state); }},
    {"tavro_queue_records", "records in the store queue", "gauge",
     [](const QueueFigures &e) { return double(e.count); }},
    {"tavro_queue_size_mib", "store queue size in MiB", "gauge",
     [](const QueueFigures &e) { return double(e.sizeMB); }},
    {"tavro_queue_append_rate", "records appended per second", "gauge",
     [](const QueueFigures &e) { return double(e.rate); }},
    {"tavro_queue_fill_ratio", "fill of the maximum queue file size, 0..1", "gauge",
     [](const QueueFigures &e) { return double(e.factor); }},
    {"tavro_queue_enqueued_total", "records stored since the process started", "counter",
     [](const QueueFigures &e) { return double(e.enqueued); }},
    {"tavro_queue_dequeued_total", "records taken since the process started", "counter",
     [](const QueueFigures &e) { return double(e.dequeued); }},
    {"tavro_queue_last_send_seconds", "time of the last successful send", "gauge",
     [](const QueueFigures &e) { return double(e.lastSend); }},
};

}  // namespace

void AppendJsonString(std::string *out, const std::string &text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    size_t n = utf8Length(p, end);
    // Each invalid byte becomes one replacement character and decoding resumes at the next byte,
    // so a damaged name still gives valid JSON and the good text after it survives.
    if (n == 0) {
      out->append("\\ufffd");
      ++p;
      continue;
    }
    // Valid multi-byte characters are copied as they are, since JSON needs no escapes for them.
    if (n > 1) {
      out->append(reinterpret_cast<const char *>(p), n);
      p += n;
      continue;
    }
    ++p;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// The rows are parallel: order lists slots, and a slot indexes both names and figures, so each
// entry must be below both sizes. Both outputs are replaced, not extended.
void RenderStatus(const StatusRows &rows, int64_t updated, std::string *json, std::string *prom) {
  const std::vector<size_t> &order = *rows.order;
  json->clear();
  // An estimate of the size that saves regrowing; longer names merely make the string grow.
  // Clearing first normally keeps the capacity, so a caller that reuses its strings seldom
  // allocates.
  json->reserve(order.size() * 480 + 64);
  json->append("{\n  \"queues\": [");
  for (size_t i = 0; i < order.size(); ++i) {
    json->append(i == 0 ? "\n" : ",\n");
    appendQueue(json, (*rows.names)[order[i]], (*rows.figures)[order[i]]);
  }
  // With no queues the bracket closes on the same line, giving "[]".
  json->append(order.empty() ? "],\n" : "\n  ],\n");
  json->append("  \"updated\": ");
  appendInt(json, updated);
  json->append("\n}\n");

  prom->clear();
  // Eight is the number of entries in kMetrics, at roughly 72 bytes a sample; the remainder is for
  // the HELP and TYPE lines.
  prom->reserve(order.size() * 8 * 72 + 1024);
  // Metrics form the outer loop because the Prometheus text format wants all samples of a metric
  // together, below its HELP and TYPE lines.
  for (const Metric &m : kMetrics) {
    prom->append("# HELP ").append(m.name).append(" ").append(m.help).append("\n");
    prom->append("# TYPE ").append(m.name).append(" ").append(m.type).append("\n");
    for (size_t slot : order) {
      prom->append(m.name).append("{queue=\"");
      appendPromLabel(prom, (*rows.names)[slot]);
      prom->append("\"} ");
      appendPromValue(prom, m.get((*rows.figures)[slot]));
      prom->push_back('\n');
    }
  }
}

}  // namespace qsum
