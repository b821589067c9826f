// The Prometheus text exposition format for the station's /metrics path.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zf::web {

struct Metric {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*
  std::string help;
  std::string type;  // "gauge" or "counter"
  // Label text without braces ("df=\"17\""; "" for none) and value.
  std::vector<std::pair<std::string, double>> samples;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One "# HELP", one "# TYPE" line and the samples of each metric.
std::string formatMetrics(const std::vector<Metric>& metrics);
// A label value escaped for the text format (backslash, quote, line break).
std::string metricLabelValue(std::string_view value);

}  // namespace zf::web
