// Failure of a JSON read: a message and, once known, the place where reading stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::json {

// 1-based line; column counts bytes since the last line feed (0 before the first byte).
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  // Empty while the error travels up from a value to the record that reads it; the record
  // fixes it where its reading stopped.
  std::optional<Position> position;

  // "message at line L column C", or the bare message when no position was fixed.
  std::string text() const;
};

// Errors raised by value checks rather than by the tokenizer; they carry no position yet.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error custom(std::string message);

}  // namespace vorn::json
