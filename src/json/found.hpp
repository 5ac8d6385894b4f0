// How a value that a reader did not want is named in "invalid type"/"invalid value" texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::json {

inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
inline constexpr std::string_view found_unit_variant = "unit variant";

std::string found_bool(bool value);              // boolean `true`
std::string found_unsigned(std::uint64_t value);  // integer `7`
std::string found_signed(std::int64_t value);     // integer `-1`
std::string found_float(double value);            // floating point `1.5`
std::string found_string(std::string_view text);  // string "abc"

// Shortest text that reads back as `value`, never in exponent form, keeping a ".0" on whole
// numbers: 1.5, 4812.0, 0.0000001, 18446744073709552000.0.
std::string format_float(double value);

// `text` in double quotes with quotes, backslashes and control characters escaped
// (\", \\, \0, \t, \n, \r, and \u{..} for the rest).
std::string quote_escaped(std::string_view text);

}  // namespace vorn::json
