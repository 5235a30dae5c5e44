// The snapshot in the Prometheus text exposition format (version 0.0.4):
// one HELP and TYPE line per metric, then its samples; per destination
// labelled node and service. docs/operations.md lists every metric.
#ifndef MONITOR_PROMETHEUS_TEXT_H
#define MONITOR_PROMETHEUS_TEXT_H

#include <string>
#include <string_view>

#include "monitor/snapshot.h"

inline constexpr const char *kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string PrometheusText(const Snapshot &snapshot);

// A label value as the format writes it between quotes: backslash, double
// quote and line feed escaped. Names come off the network; any other byte
// that is not printable ASCII is written as \xHH (a literal backslash,
// itself escaped), so the output stays valid UTF-8 whatever they hold.
std::string PrometheusLabelValue(std::string_view value);

#endif
