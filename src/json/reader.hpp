// Strict streaming JSON reader over one complete text.
//
// A cursor over tokens, not a DOM: record readers (json/decode.hpp) pull keys and values in
// the order they stand, so duplicate keys, missing keys and positions come out exactly.
// Positions follow one rule: an error names the last byte consumed (`error`) or, when the
// fault is the byte about to be read, that byte (`peek_error`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "json/error.hpp"

namespace vorn::json {

// Nesting that record, sequence and enum readers may descend into; opening the level after
// the last one allowed fails with "recursion limit exceeded".
inline constexpr int max_nesting_depth = 127;

struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // negative_integer (always < 0)
  double f = 0;         // floating: a fraction, an exponent, -0, or an integer out of 64 bits

  // The found-value wording of this number: integer `-1`, floating point `1.5`.
  std::string found() const;
};

struct StringToken {
  // Decoded text; points into the input when `escaped` is false, else into the reader's
  // scratch buffer (valid until the next string is read).
  std::string_view value;
  bool escaped = false;
};

// Whether `capture_value`/`skip_value` count nesting against the limit.
enum class DepthRule { unlimited, counted };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips blanks (space, tab, line feed, carriage return) and returns the next byte without
  // consuming it; nullopt at the end of the text.
  std::optional<char> peek_token();
  // Consumes one byte (the one `peek_token` returned).
  void bump() { ++index_; }

  std::string_view text() const { return text_; }
  std::size_t offset() const { return index_; }
  // Resumes reading at `offset` of the same text (for readers that hold members back).
  void seek(std::size_t offset) { index_ = offset; }

  Position position() const;       // of the last byte consumed
  Position peek_position() const;  // of the next byte (the last one at the end)
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Gives a positionless error the current position; leaves a positioned one alone.
  Error fix(Error e) const;

  // Scalar tokens. Each expects `peek_token` to have shown its first byte.
  Expected<StringToken, Error> read_string();
  Expected<Number, Error> read_number();
  // null, true or false: `word` is the whole literal.
  Expected<void, Error> read_literal(std::string_view word);

  // Opens an array or object (the next byte is '[' or '{') and counts one level.
  Expected<void, Error> enter();
  void leave() { ++remaining_depth_; }

  // Reads past one whole value of any kind; with DepthRule::unlimited it nests to any depth.
  Expected<void, Error> skip_value(DepthRule rule = DepthRule::unlimited);
  // Like skip_value, returning the value's text without the blanks around it.
  Expected<std::string_view, Error> capture_value(DepthRule rule = DepthRule::unlimited);

  // How many elements the array that stands next holds, by a quick scan that checks nothing
  // (0 when no array stands next): a figure to reserve room by, exact for well-formed text.
  // An element takes at least `min_element_bytes`, which bounds the figure for text that is
  // not what it claims. Reads nothing.
  std::size_t elements_ahead(std::size_t min_element_bytes) const;

  // The "invalid type: {found}, expected {expected}" error for the value that stands next.
  // Scalars are consumed to name them; arrays and objects are named from their first byte.
  Error invalid_type_here(std::string_view expected);

  // Succeeds when only blanks remain, else "trailing characters".
  Expected<void, Error> finish();

 private:
  Expected<void, Error> read_escape();
  Expected<std::uint32_t, Error> read_hex4();
  Position position_of(std::size_t index) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = max_nesting_depth + 1;
  std::string scratch_;
};

// Walks the members of an object whose '{' `Reader::enter` has consumed.
class ObjectCursor {
 public:
  explicit ObjectCursor(Reader& r) : r_(r) {}
  // The next key (decoded; valid until the next string is read), or nullopt when '}' stands
  // next; the '}' is left for `end`.
  Expected<std::optional<std::string_view>, Error> next_key();
  // The ':' between a key and its value.
  Expected<void, Error> colon();
  // Consumes the closing '}'.
  Expected<void, Error> end();

 private:
  Reader& r_;
  bool first_ = true;
};

// Walks the elements of an array whose '[' `Reader::enter` has consumed.
class ArrayCursor {
 public:
  explicit ArrayCursor(Reader& r) : r_(r) {}
  // True when an element stands next (its first byte not consumed), false at ']'.
  Expected<bool, Error> next();
  // Consumes the closing ']'; an element left over fails with "trailing characters".
  Expected<void, Error> end();

 private:
  Reader& r_;
  bool first_ = true;
};

}  // namespace vorn::json
