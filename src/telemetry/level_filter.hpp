// Which spans and events are recorded at all: a list of "target=level" directives read from
// the environment. The filter stands in front of both the exporter and the console printer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "tracing/record.hpp"

namespace vorn::telemetry {

// The environment variable holding the directives.
inline constexpr std::string_view kLogFilterVariable = "VORN_FUSE_LOG";

// Directives are comma-separated; each is `target=level`, a bare `level` (the default for every
// target) or a bare `target` (every level of that target). Levels: off, error, warn, info, debug,
// trace (any letter case) or 0..5 in that order. A record is judged by the directive with the
// longest target that is a prefix of the record's target, else by the bare level, else it is off.
class LevelFilter {
 public:
  // Every target at info, warn and error.
  static LevelFilter info();
  // The first directive that cannot be parsed makes the whole string an error.
  static Expected<LevelFilter, std::string> parse(std::string_view directives);
  // What the program uses: unset, empty or unparsable gives info().
  static LevelFilter from_variable(const std::optional<std::string>& value);

  bool enabled(std::string_view target, tracing::Level level) const;
  // The most verbose level that any target lets through; nothing when everything is off.
  std::optional<tracing::Level> max_level() const;

 private:
  // The least severe level that passes, as the Level's number; kOff lets nothing pass.
  static constexpr int kOff = static_cast<int>(tracing::Level::Error) + 1;
  struct Directive {
    std::string target;
    int threshold;
  };
  std::vector<Directive> targeted_;  // longest target first, so the first match wins
  int default_threshold_ = kOff;
};

}  // namespace vorn::telemetry
