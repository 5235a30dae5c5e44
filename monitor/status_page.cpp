/*
 * Serves the status page as one HTML text with the current figures already inside, so the table
 * can be drawn before any request is made. In the browser the script parses the embedded JSON and
 * renders it, then fetches /status at once and every two seconds after that. Both ways go through
 * the same render function, so the embedded text and the /status answer must have the same shape.
 * When a fetch or its rendering fails, the line above the table is marked stale and the refresh
 * timer keeps running.
 */
#include "monitor/status_page.h"

#include "monitor/status_json.h"

namespace {

// Must match the text inside the first-status element of kPage to the letter, and must not occur
// earlier in the page, because StatusPage replaces the first match only. If the two differ, the
// page goes out with the marker still in it: JSON.parse then throws in the browser, and the script
// stops before its first refresh and before the timer is set. The page below is a raw string, so
// quotes and backslashes in it need no escaping, but the sequence that closes it, a parenthesis
// followed by PAGE and a quote, must not appear in its text.
constexpr const char *kMarker = "__STATUS_JSON__";

// The names on the page are set as text (textContent), never as markup:
// they come off the network.
constexpr const char *kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Store process</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .3em 0; }
#updated { color: #555; font-size: .9em; }
#build { color: #555; font-size: .7em; font-weight: normal; }
#updated[data-state="stale"] { color: #b00; font-weight: bold; }
table { border-collapse: collapse; margin-top: 1em; }
th, td { padding: .25em .6em; border-bottom: 1px solid #ddd; text-align: right; }
th { background: #f3f3f3; font-weight: 600; }
td.name { text-align: left; font-family: monospace; }
tr.outage td { background: #fff1f0; }
tr.paused td { background: #f5f5ff; }
tr.full-soon td { background: #ffd6d1; }
td.full-soon, #disk[data-full-soon="true"] { color: #b00; font-weight: bold; }
#disk { margin-top: .6em; }
svg.backlog { display: block; background: #fafafa; border: 1px solid #ddd; }
svg.backlog polyline { fill: none; stroke: #c0392b; stroke-width: 1.5; }
#process { margin-top: 1em; font-size: .9em; color: #333; }
</style>
</head>
<body>
<h1>Store process <span id="service"></span> <span id="build"></span></h1>
<div id="updated" data-state="embedded">figures as the page was served</div>
<div id="disk"></div>
<noscript><p>The table needs JavaScript; the figures are at <a href="/status">/status</a>
and <a href="/metrics">/metrics</a>.</p></noscript>
<table id="destinations">
<thead><tr><th>Destination</th><th>Records</th><th>Bytes</th><th>Oldest (s)</th>
<th>Stored</th><th>Forwarded</th><th>Dropped by age</th><th>Refused</th><th>Dropped</th>
<th>Send failures</th><th>In/s (5 s, 1 min)</th><th>Out/s (5 s, 1 min)</th>
<th>Limit</th><th>Full in</th><th>Drain at catch-up</th><th>State</th>
<th id="backlog-head">Backlog</th></tr></thead>
<tbody></tbody>
</table>
<p id="empty" hidden>No destination has a store queue.</p>
<p id="more" hidden></p>
<div id="process"></div>
<script id="first-status" type="application/json">__STATUS_JSON__</script>
<script>
"use strict";
const W = 240, H = 40;
// Rows drawn at most: the destinations with the largest backlogs. All of
// them are in /status and /metrics.
const MAX_ROWS = 500;

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function stateOf(d) {
  if (d.paused) return "paused";
  if (d.snf_episode_active) return "outage";
  return d.records > 0 ? "forwarding" : "idle";
}

// The time the charts span: the history kept so far, at least a minute,
// at most all the process keeps.
function windowOf(data) {
  const first = data.history_times.length ? data.history_times[0] : data.time;
  return Math.min(Math.max(60, data.time - first), Math.max(60, data.history_seconds));
}

// The backlog as a line over the window, by time: the samples, then the
// figure of now at the right edge.
function backlogChart(d, data) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "backlog");
  svg.setAttribute("width", W);
  svg.setAttribute("height", H);
  const history = d.history || [];
  const times = data.history_times.slice(data.history_times.length - history.length);
  const values = history.concat([d.records]);
  const at = times.concat([data.time]);
  const window = windowOf(data);
  const top = Math.max(1, ...values.filter(v => v !== null));
  const points = [];
  values.forEach((v, i) => {
    if (v === null) return;
    const x = Math.max(0, W - ((data.time - at[i]) / window) * W);
    points.push(x.toFixed(1) + "," + (H - 2 - (v / top) * (H - 4)).toFixed(1));
  });
  const line = document.createElementNS(ns, "polyline");
  line.setAttribute("points", points.join(" "));
  svg.appendChild(line);
  const title = document.createElementNS(ns, "title");
  title.textContent = "last " + Math.round(window / 60) + " min, highest " + top + " records";
  svg.appendChild(title);
  return svg;
}

// "3 d 4 h", "2 h", "12 min 5 s", "40 s": the largest unit and the next.
function duration(seconds) {
  const units = [["d", 86400], ["h", 3600], ["min", 60], ["s", 1]];
  let left = Math.max(0, Math.round(seconds));
  const first = units.findIndex(([, size]) => left >= size);
  if (first < 0) return "0 s";
  const parts = [];
  for (const [name, size] of units.slice(first, first + 2)) {
    const n = Math.floor(left / size);
    left -= n * size;
    if (n > 0) parts.push(n + " " + name);
  }
  return parts.join(" ");
}

// "-" for a figure not known yet.
function rate(v) { return v === null || v === undefined ? "-" : String(v); }
function rates(a, b) { return rate(a) + ", " + rate(b); }
function bytes(n) {
  if (n === null || n === undefined) return "-";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}
function until(seconds) { return seconds === null || seconds === undefined ? "-" : duration(seconds); }

function utc(seconds) {
  return new Date(seconds * 1000).toISOString().replace(".000", "");
}

function render(data) {
  document.getElementById("service").textContent = data.store_service;
  document.getElementById("build").textContent =
      "version " + data.version + " (commit " + data.commit + "), started " +
      utc(data.start_time) + ", up " + duration(data.uptime_seconds);
  document.title = "Store process " + data.store_service;
  const body = document.querySelector("#destinations tbody");
  const rows = [];
  const shown = data.destinations.slice().sort((a, b) => b.records - a.records).slice(0, MAX_ROWS);
  for (const d of shown) {
    const row = document.createElement("tr");
    const state = stateOf(d);
    row.className = state + (d.full_within_hour ? " full-soon" : "");
    row.dataset.destination = d.node + "/" + d.service;
    cell(row, d.node + " / " + d.service, "name");
    cell(row, String(d.records), "records");
    cell(row, String(d.bytes), "bytes");
    cell(row, d.oldest_age_seconds === null ? "-" : String(d.oldest_age_seconds), "oldest");
    cell(row, String(d.stored));
    cell(row, String(d.forwarded));
    cell(row, String(d.dropped_by_age));
    cell(row, String(d.refused));
    cell(row, String(d.dropped));
    cell(row, String(d.send_failures));
    cell(row, rates(d.in_per_second_5s, d.in_per_second_1m), "in");
    cell(row, rates(d.out_per_second_5s, d.out_per_second_1m), "out");
    cell(row, d.limit_bytes === null ? "none" : bytes(d.limit_bytes), "limit");
    const full = cell(row, d.seconds_to_full === null ? "not filling"
                                                      : until(d.seconds_to_full) + " (" + d.full_by + ")",
                      "full-in");
    if (d.full_within_hour) full.classList.add("full-soon");
    cell(row, d.records === 0 ? "-" : until(d.drain_seconds), "drain");
    cell(row, state, "state");
    cell(row, "", "chart").appendChild(backlogChart(d, data));
    rows.push(row);
  }
  body.replaceChildren(...rows);
  document.getElementById("empty").hidden = rows.length > 0;
  const more = data.destinations.length - shown.length;
  const rest = document.getElementById("more");
  rest.hidden = more <= 0;
  rest.textContent = more + " more destinations with smaller backlogs are in /status.";
  document.getElementById("backlog-head").textContent =
      "Backlog, last " + Math.round(windowOf(data) / 60) + " min";
  const p = data.process;
  const received = Object.entries(p.received).map(([k, v]) => k + " " + v).join(", ");
  document.getElementById("process").textContent =
      "Replies in/s " + rates(p.in_per_second_5s, p.in_per_second_1m) + ", out/s " +
      rates(p.out_per_second_5s, p.out_per_second_1m) + " (last 5 s, last minute); " +
      "longest drain at catch-up " + until(p.drain_seconds) + ". " +
      "Received: " + received + ". Rejected " + p.rejected + ", receive queue refusals " +
      p.receive_queue_refusals + ", list saves " + p.list_saves + ".";
  const k = data.disk;
  const disk = document.getElementById("disk");
  disk.dataset.fullSoon = String(k.full_within_hour);
  disk.textContent =
      "Disk " + k.path + ": " + bytes(k.free_bytes) + " free of " + bytes(k.total_bytes) +
      " (" + bytes(k.reserve_bytes) + " kept free), queues growing " +
      bytes(Math.round(k.growth_bytes_per_second)) + "/s over the last minute, " +
      (k.seconds_to_full === null ? "not filling" : "full in " + until(k.seconds_to_full)) + ".";
}

function mark(state, text) {
  const u = document.getElementById("updated");
  u.dataset.state = state;
  u.textContent = text;
}

async function refresh() {
  try {
    const r = await fetch("/status", {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    const data = await r.json();
    render(data);
    mark("live", "updated " + utc(data.time));
  } catch (e) {
    mark("stale", "no answer from the store process (" + e.message + "); figures are old");
  }
}

render(JSON.parse(document.getElementById("first-status").textContent));
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)PAGE";

}  // namespace

// statusJson must be the text StatusJson makes: the script reads its keys by name, so a key
// renamed there must be renamed in kPage too. The script sorts a copy of the destinations by
// records and draws at most MAX_ROWS of them; with 620 destinations it draws 500 and says that 120
// more are in /status. A destination that is both paused and in an outage shows as paused, because
// stateOf tests that first. Durations keep two neighbouring units and drop a zero: 93784 seconds
// reads "1 d 2 h", and 3605 reads "1 h".
std::string StatusPage(const std::string &statusJson) {
  // A fresh copy for each call, so the marker in kPage is still there for the next one. In the
  // charts of this page the right edge is the snapshot's time: with a window of 600 seconds and a
  // width of 240, a sample 150 seconds old stands at x = 180. The highest value is drawn 2 pixels
  // below the top and zero 2 pixels above the bottom. A null sample is left out, so the line joins
  // its neighbours across the gap.
  std::string page = kPage;
  // Searched before the figures go in, so a destination name that happens to contain the marker's
  // text cannot be taken for it.
  size_t at = page.find(kMarker);
  // The test is needed because replace throws std::out_of_range when given npos. The marker's 15
  // characters give way to a text of any length. The escaping has to be JSON's own: a browser does
  // not decode HTML entities inside a script element, so textContent hands the escapes to
  // JSON.parse as they stand, and the parser turns them back into "<". The element's type is
  // application/json, so the browser keeps its content as data and does not run it.
  if (at != std::string::npos)
    page.replace(at, std::char_traits<char>::length(kMarker), ScriptSafeJson(statusJson));
  // Without a marker this is the template unchanged.
  return page;
}
