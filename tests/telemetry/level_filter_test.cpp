/*
 * Tests how LevelFilter turns the log variable's directives into per-target level rules. Each
 * parameterized case builds a filter from the variable, or from its absence, and checks probe
 * pairs of target and level against the expected result. kPlainInfo is what an unset, empty or
 * rejected variable gives: info and above for every target. Two plain tests cover parse's error
 * text, which names the bad directive, and max_level.
 */
#include "telemetry/level_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::telemetry {
namespace {

using tracing::Level;

// passes is the result that enabled(target, level) is expected to return.
struct Probe {
  std::string target;
  Level level;
  bool passes;
};

struct FilterCase {
  std::string name;
  std::optional<std::string> variable;
  std::vector<Probe> probes;
};

// Covers the main target, a sub-target and an unrelated target, so a fallback that only applied to
// some targets would fail.
const std::vector<Probe> kPlainInfo = {
    {"vorn_fuse", Level::Info, true},           {"vorn_fuse", Level::Error, true},
    {"vorn_fuse", Level::Debug, false},         {"vorn_fuse::gql_sub", Level::Warn, true},
    {"vorn_fuse::gql_sub", Level::Debug, false}, {"other", Level::Trace, false},
};

class LevelFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LevelFilterTest, LetsThroughExactlyTheSelectedPairs) {
  // from_variable always gives a filter: text that parse would reject falls back to the info
  // default, as the bad-input cases show.
  auto filter = LevelFilter::from_variable(GetParam().variable);
  for (const auto& p : GetParam().probes) {
    EXPECT_EQ(filter.enabled(p.target, p.level), p.passes)
        << p.target << " at " << tracing::level_name(p.level);
  }
}

// Rules shown by these cases. A bare level applies to every target; a numeric level counts so that
// "4" is debug. A target alone means all of that target's levels, with every other target off. The
// longest matching target prefix wins whatever the order, and a later directive for the same
// target overrides an earlier one. Empty directives between commas are skipped, while one
// unparsable directive, even among valid ones, discards them all.
INSTANTIATE_TEST_SUITE_P(
    Directives, LevelFilterTest,
    ::testing::Values(
        FilterCase{"unset", std::nullopt, kPlainInfo},
        FilterCase{"empty", "", kPlainInfo},
        FilterCase{"one_bad_level_among_good", "vorn_fuse=debug,vorn_fuse::gql_api=loud,warn", kPlainInfo},
        FilterCase{"bad_target_characters", "vorn fuse=debug", kPlainInfo},
        FilterCase{"empty_target", "=debug", kPlainInfo},
        FilterCase{"span_filter_syntax_unsupported", "vorn_fuse[fs:read]=debug", kPlainInfo},
        FilterCase{"bare_debug",
                   "debug",
                   {{"vorn_fuse", Level::Debug, true}, {"any", Level::Debug, true}, {"any", Level::Trace, false}}},
        FilterCase{"bare_level_any_case_and_spaces",
                   " WaRn ",
                   {{"vorn_fuse", Level::Warn, true}, {"vorn_fuse", Level::Info, false}}},
        FilterCase{"numeric_level",
                   "4",
                   {{"vorn_fuse", Level::Debug, true}, {"vorn_fuse", Level::Trace, false}}},
        FilterCase{"target_only_means_every_level_of_that_target",
                   "vorn_fuse::gql_sub",
                   {{"vorn_fuse::gql_sub", Level::Trace, true},
                    {"vorn_fuse", Level::Error, false},
                    {"vorn_fuse::gql_api", Level::Error, false}}},
        FilterCase{"longest_prefix_wins_regardless_of_order",
                   "vorn_fuse::gql_api=error,vorn_fuse=debug",
                   {{"vorn_fuse", Level::Debug, true},
                    {"vorn_fuse::gql_sub", Level::Debug, true},
                    {"vorn_fuse::gql_api", Level::Warn, false},
                    {"vorn_fuse::gql_api", Level::Error, true}}},
        FilterCase{"target_beats_default",
                   "error,vorn_fuse::gql_sub=trace",
                   {{"vorn_fuse", Level::Warn, false},
                    {"vorn_fuse", Level::Error, true},
                    {"vorn_fuse::gql_sub", Level::Trace, true}}},
        FilterCase{"off_silences_a_target",
                   "info,vorn_fuse::gql_sub=off",
                   {{"vorn_fuse::gql_sub", Level::Error, false}, {"vorn_fuse", Level::Info, true}}},
        FilterCase{"later_directive_for_same_target_wins",
                   "vorn_fuse=error,vorn_fuse=debug",
                   {{"vorn_fuse", Level::Debug, true}}},
        FilterCase{"unmatched_target_is_off_without_default",
                   "vorn_fuse=trace",
                   {{"other", Level::Error, false}, {"vorn_fuse", Level::Trace, true}}},
        FilterCase{"empty_directives_are_skipped",
                   ",debug,,",
                   {{"vorn_fuse", Level::Debug, true}, {"vorn_fuse", Level::Trace, false}}}),
    [](const auto& info) { return info.param.name; });

TEST(LevelFilterParse, NamesTheBadDirective) {
  // The level here is invalid; the filter above it is valid.
  auto parsed = LevelFilter::parse("info,vorn_fuse=loud");
  ASSERT_FALSE(parsed.has_value());
  // The error text names the offending directive, not just a generic failure.
  EXPECT_NE(parsed.error().find("vorn_fuse=loud"), std::string::npos) << parsed.error();
}

// max_level is the most verbose level any directive allows, or nullopt when every directive is
// off.
TEST(LevelFilterParse, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    std::string directives;
    std::optional<Level> max;
  };
  for (const auto& c : std::vector<Case>{{"info", Level::Info},
                                         {"warn,vorn_fuse::gql_sub=trace", Level::Trace},
                                         {"off", std::nullopt},
                                         {"off,vorn_fuse=off", std::nullopt}}) {
    auto parsed = LevelFilter::parse(c.directives);
    ASSERT_TRUE(parsed.has_value()) << c.directives;
    EXPECT_EQ(parsed->max_level(), c.max) << c.directives;
  }
}

}  // namespace
}  // namespace vorn::telemetry
