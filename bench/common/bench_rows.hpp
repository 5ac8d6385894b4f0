// One row of the benchmark table: a measure, its baseline taken in the same run, their ratio and
// the goal beside it, with the machine's load when it was taken (the machine is shared, so a
// ratio only means something beside the load it was measured under).
//
// Each row is printed at once and, when VORN_BENCH_ROWS names a file, appended to it as one
// tab-separated line, so that bench/run can print every bench's rows as one table at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::bench {

enum class GoalKind {
  at_least,  // a ratio of baseline time / our time (higher is faster)
  at_most,   // a plain figure (bytes, ...) that must stay under the goal
  none,      // shown for information
};

struct Row {
  std::string measure;
  std::string baseline;
  // Our figure and the baseline's, already formatted with their units ("1.23 s", "512 MiB/s").
  std::string ours_text;
  std::string baseline_text;
  std::optional<double> value;  // the ratio, or the figure itself for `at_most`; none: failed
  GoalKind goal_kind = GoalKind::at_least;
  double goal = 0;
};

// The 1, 5 and 15 minute load averages as /proc/loadavg writes them.
// Sizes given as a comma-separated list of numbers (MiB, say); empty or zero items are left out.
inline std::vector<std::uint64_t> parse_sizes(const std::string& text) {
  std::vector<std::uint64_t> sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (auto n = std::strtoull(item.c_str(), nullptr, 10); n > 0) sizes.push_back(n);
  }
  return sizes;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline bool goal_met(const Row& row) {
  if (!row.value) return false;
  switch (row.goal_kind) {
    case GoalKind::at_least:
      return *row.value >= row.goal;
    case GoalKind::at_most:
      return *row.value <= row.goal;
    case GoalKind::none:
      return true;
  }
  return true;
}

inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

inline std::string value_text(const Row& row) {
  if (!row.value) return "failed";
  return format(row.goal_kind == GoalKind::at_most ? "%.0f" : "%.2f", *row.value);
}

inline std::string goal_text(const Row& row) {
  switch (row.goal_kind) {
    case GoalKind::at_least:
      return format(">= %.2f", row.goal);
    case GoalKind::at_most:
      return format("<= %.0f", row.goal);
    case GoalKind::none:
      return "-";
  }
  return "-";
}

inline std::string verdict(const Row& row) {
  if (!row.value) return "FAILED";
  if (row.goal_kind == GoalKind::none) return "-";
  return goal_met(row) ? "met" : "MISSED";
}

// Prints the row and appends it to $VORN_BENCH_ROWS; true when its goal is met.
inline bool report(const Row& row) {
  const std::string load = load_average();
  std::printf("%-48s %9s  goal %-8s %-6s  ours %s, %s %s  (load %s)\n", row.measure.c_str(), value_text(row).c_str(),
              goal_text(row).c_str(), verdict(row).c_str(), row.ours_text.c_str(), row.baseline.c_str(),
              row.baseline_text.c_str(), load.c_str());
  std::fflush(stdout);
  if (const char* file = std::getenv("VORN_BENCH_ROWS"); file != nullptr && *file != '\0') {
    std::ofstream out(file, std::ios::app);
    out << row.measure << '\t' << value_text(row) << '\t' << goal_text(row) << '\t' << verdict(row) << '\t'
        << row.ours_text << '\t' << row.baseline << ' ' << row.baseline_text << '\t' << load << '\n';
  }
  return goal_met(row);
}

// A ratio row from two durations in seconds: baseline time / our time.
inline Row time_ratio(std::string measure, std::optional<double> ours, std::string baseline,
                      std::optional<double> baseline_seconds, double goal, GoalKind kind = GoalKind::at_least) {
  Row row;
  row.measure = std::move(measure);
  row.baseline = std::move(baseline);
  row.ours_text = ours ? format("%.3f s", *ours) : "failed";
  row.baseline_text = baseline_seconds ? format("%.3f s", *baseline_seconds) : "failed";
  if (ours && baseline_seconds && *ours > 0) row.value = *baseline_seconds / *ours;
  row.goal_kind = kind;
  row.goal = goal;
  return row;
}

}  // namespace vorn::bench
