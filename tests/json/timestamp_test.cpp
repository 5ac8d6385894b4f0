/*
 * Checks parse_rfc3339, which turns date-time text into whole seconds since the Unix epoch plus
 * nanoseconds, or fails with a short message. Each row gives either the expected instant or the
 * exact message. The rows show that input too short to hold a full date, time and offset is
 * reported before bad characters. They also show that the T and Z may be lower case and the T may
 * be a blank, that offsets are removed to reach UTC, and that day, month, hour, second and offset
 * are checked against real ranges.
 */
#include <gtest/gtest.h>

#include "json/timestamp.hpp"

namespace vorn::json {
namespace {

// 2024-05-01T10:20:30Z
constexpr std::int64_t may_first = 1714558830;

struct TimeCase {
  const char* name;
  std::string_view text;
  // Left as {} in error rows, where it is never compared.
  Timestamp instant;      // expected when `error` is empty
  std::string_view error;
};

class Rfc3339 : public testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  auto t = parse_rfc3339(c.text);
  if (c.error.empty()) {
    // The streamed error is evaluated only when the assertion fails, that is, only when there is a
    // message to print.
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->secs, c.instant.secs);
    EXPECT_EQ(t->nanos, c.instant.nanos);
  } else {
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
}

// Shared by the error rows below; short_even_with_bad_characters shows that length is checked
// before the characters, so a short text with letters still gets short_text.
constexpr std::string_view short_text = "premature end of input";
constexpr std::string_view bad_char = "input contains invalid characters";
constexpr std::string_view out_of_range = "input is out of range";

// Offsets turn local time into UTC by subtraction: +02:00 gives may_first - 7200, -01:30 gives
// may_first + 5400, and the largest accepted offset, +23:59, is 23 × 3600 + 59 × 60 = 86340
// seconds. A Unicode minus works like a hyphen, fraction digits past the ninth are dropped rather
// than rounded, one digit .1 means 100000000 nanoseconds, and a second of 60 is read as the first
// second of the next minute.
INSTANTIATE_TEST_SUITE_P(
    Json, Rfc3339,
    testing::Values(
        TimeCase{"utc", "2024-05-01T10:20:30Z", {may_first, 0}, ""},
        TimeCase{"lower_case_letters", "2024-05-01t10:20:30z", {may_first, 0}, ""},
        TimeCase{"blank_separator_fraction_and_offset", "2024-05-01 10:20:30.5+02:00",
                 {may_first - 7200, 500000000}, ""},
        TimeCase{"negative_offset", "2024-05-01T10:20:30-01:30", {may_first + 5400, 0}, ""},
        TimeCase{"unicode_minus_sign", "2024-05-01T10:20:30\xe2\x88\x92" "02:00",
                 {may_first + 7200, 0}, ""},
        TimeCase{"largest_offset", "2024-05-01T10:20:30+23:59", {may_first - 86340, 0}, ""},
        TimeCase{"tenth_fraction_digit_ignored", "2024-05-01T10:20:30.1234567899Z",
                 {may_first, 123456789}, ""},
        TimeCase{"one_fraction_digit", "2024-05-01T10:20:30.1Z", {may_first, 100000000}, ""},
        TimeCase{"leap_second_is_next_minute", "2016-12-31T23:59:60Z", {1483228800, 0}, ""},
        TimeCase{"leap_day", "2024-02-29T00:00:00Z", {1709164800, 0}, ""},
        TimeCase{"before_epoch", "1969-12-31T23:59:59.25Z", {-1, 250000000}, ""},
        TimeCase{"year_zero", "0000-01-01T00:00:00Z", {-62167219200, 0}, ""},

        TimeCase{"missing_offset", "2024-05-01T10:20:30", {}, short_text},
        TimeCase{"shorter_than_date_and_time", "2024-05-01T10:20", {}, short_text},
        TimeCase{"short_even_with_bad_characters", "2024-xx-01", {}, short_text},
        TimeCase{"point_without_digits_at_end", "2024-05-01T10:20:30.", {}, short_text},
        TimeCase{"offset_without_minutes", "2024-05-01T10:20:30+02", {}, short_text},
        TimeCase{"offset_minutes_cut", "2024-05-01T10:20:30+02:0", {}, short_text},
        TimeCase{"trailing_text", "2024-05-01T10:20:30Zx", {}, "trailing input"},
        TimeCase{"bad_separator", "2024-05-01X10:20:30Z", {}, bad_char},
        TimeCase{"letter_in_minute", "2024-05-01T10:2x:30Z", {}, bad_char},
        TimeCase{"point_without_digits", "2024-05-01T10:20:30.Z", {}, bad_char},
        TimeCase{"offset_without_colon", "2024-05-01T10:20:30+0200", {}, bad_char},
        TimeCase{"unknown_offset_sign", "2024-05-01T10:20:30*02:00", {}, bad_char},
        TimeCase{"day_that_does_not_exist", "2024-02-30T00:00:00Z", {}, out_of_range},
        TimeCase{"no_leap_day", "2023-02-29T00:00:00Z", {}, out_of_range},
        TimeCase{"month_13", "2024-13-01T00:00:00Z", {}, out_of_range},
        TimeCase{"hour_24", "2024-05-01T24:00:00Z", {}, out_of_range},
        TimeCase{"second_61", "2024-05-01T10:20:61Z", {}, out_of_range},
        TimeCase{"offset_of_a_day", "2024-05-01T10:20:30+24:00", {}, out_of_range},
        TimeCase{"offset_minute_60", "2024-05-01T10:20:30-23:60", {}, out_of_range}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::json
