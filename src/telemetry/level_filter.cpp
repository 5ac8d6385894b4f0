/*
 * Parses comma-separated directives such as "warn,fs=debug,vorn_fuse" into a default threshold and
 * per-target thresholds, then decides whether a target and level pass. parse keeps only the last
 * directive per target and sorts them longest first. enabled takes the first target that is a
 * prefix, so the most specific directive applies. A level passes when its number is at least the
 * chosen threshold.
 */
#include "telemetry/level_filter.hpp"

#include <algorithm>
#include <cctype>

#include "base/trim.hpp"

namespace vorn::telemetry {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Threshold of a level word: the Level's number, or Error + 1 for "off".
std::optional<int> parse_threshold(std::string_view word) {
  static constexpr std::string_view kWords[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    // A single digit stands for the word at that index: "3" is the same as "info".
    if (iequals(word, kWords[i]) || (word.size() == 1 && word[0] == '0' + i)) {
      // "off" is 0 and "trace" is 5 in the word list; Level numbers run the other way.
      return static_cast<int>(tracing::Level::Error) + 1 - i;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

LevelFilter LevelFilter::info() {
  LevelFilter f;
  f.default_threshold_ = static_cast<int>(tracing::Level::Info);
  return f;
}

Expected<LevelFilter, std::string> LevelFilter::parse(std::string_view directives) {
  LevelFilter f;
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    auto part = trim_whitespace(directives.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is either a level, which replaces the default (the last one wins), or a
        // target, which gets the Trace threshold and so shows every level.
        if (auto threshold = parse_threshold(part)) {
          f.default_threshold_ = *threshold;
        } else if (valid_target(part)) {
          f.targeted_.push_back({std::string(part), static_cast<int>(tracing::Level::Trace)});
        } else {
          // One bad directive fails the whole string.
          return unexpected("invalid filter directive `" + std::string(part) + "`");
        }
      } else {
        auto target = trim_whitespace(part.substr(0, eq));
        auto threshold = parse_threshold(trim_whitespace(part.substr(eq + 1)));
        if (!valid_target(target) || !threshold) {
          return unexpected("invalid filter directive `" + std::string(part) + "`");
        }
        f.targeted_.push_back({std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Only commas and whitespace, or an empty string, gives the info default.
  if (!any) return info();
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  // Walking backwards keeps the last directive for each target: "fs=warn,fs=debug" keeps fs=debug.
  for (auto it = f.targeted_.rbegin(); it != f.targeted_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; })) {
      unique.push_back(*it);
    }
  }
  // Distinct targets of equal length cannot both be prefixes of one name, so their relative order
  // does not matter.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.targeted_ = std::move(unique);
  return f;
}

LevelFilter LevelFilter::from_variable(const std::optional<std::string>& value) {
  if (!value) return info();
  auto parsed = parse(*value);
  // An invalid value is dropped without a report and falls back to info.
  return parsed ? std::move(parsed).value() : info();
}

bool LevelFilter::enabled(std::string_view target, tracing::Level level) const {
  int threshold = default_threshold_;
  for (const auto& d : targeted_) {
    // This is a plain string prefix, so target "fs" also covers "fs_cache".
    if (target.starts_with(d.target)) {
      threshold = d.threshold;
      break;
    }
  }
  return static_cast<int>(level) >= threshold;
}

std::optional<tracing::Level> LevelFilter::max_level() const {
  // The lowest threshold is the most detailed level any target can pass; when even that is off,
  // nothing passes.
  int lowest = default_threshold_;
  for (const auto& d : targeted_) lowest = std::min(lowest, d.threshold);
  if (lowest >= kOff) return std::nullopt;
  return static_cast<tracing::Level>(lowest);
}

}  // namespace vorn::telemetry
