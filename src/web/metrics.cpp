/*
 * Writes metrics in the Prometheus text format: formatMetrics puts a HELP and a TYPE line before
 * the samples of a metric and skips metrics without samples.
 */
#include "web/metrics.h"

#include <cmath>
#include <cstdio>

namespace zf::web {
namespace {

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers keep their digits: 1234567890 prints as such, where %.9g would give
  // 1.23456789e+09.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.9g", v);
  }
  return buf;
}

std::string helpText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string metricLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string formatMetrics(const std::vector<Metric>& metrics) {
  std::string out;
  for (const Metric& m : metrics) {
    if (m.samples.empty()) continue;
    out += "# HELP " + m.name + " " + helpText(m.help) + "\n";
    out += "# TYPE " + m.name + " " + m.type + "\n";
    for (const auto& [labels, value] : m.samples) {
      out += m.name;
      // Labels go in as they are, so the caller must have escaped their values with
      // metricLabelValue.
      if (!labels.empty()) out += "{" + labels + "}";
      out += " " + number(value) + "\n";
    }
  }
  return out;
}

}  // namespace zf::web
