/*
 * Tokenizes one in-memory JSON text strictly: the Reader keeps a byte index, a remaining-depth
 * counter and a scratch buffer for decoded strings, and the object and array cursors drive it
 * member by member. Scalar readers expect peek_token to have skipped blanks and shown the first
 * byte, then consume one token and fail with an error positioned at the last consumed byte or the
 * next one. skip_value walks any value with its own frame stack rather than recursion, while enter
 * and leave count nesting for readers that descend by call. Line and column are computed from the
 * start of the text only when an error is built.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "json/found.hpp"

namespace vorn::json {

namespace {

// End-of-text messages, picked by what was being read when the bytes ran out.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";

// Only the four JSON blank bytes; form feed or vertical tab count as an unexpected byte.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// read_escape passes only a single non-surrogate escape or a combined pair, so cp is at most
// 0x10FFFF; e.g. 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[0], or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Bounds-checked, so a sequence cut off by the end of the text yields 0.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  // Leads 0xC0 and 0xC1 would be overlong and 0x80..0xBF are not leads; both fall through to 0.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // 0xF0 with a second byte below 0x90 is overlong; 0xF4 with 0x90 or more would pass U+10FFFF.
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Number::found() const {
  switch (kind) {
    case Kind::unsigned_integer: return found_unsigned(u);
    case Kind::negative_integer: return found_signed(i);
    case Kind::floating: return found_float(f);
  }
  // Reached only for a kind outside the three enumerators.
  return {};
}

// Leaves index_ on the non-blank byte, so a following bump consumes exactly the byte returned.
std::optional<char> Reader::peek_token() {
  while (index_ < text_.size() && is_blank(text_[index_])) ++index_;
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

Position Reader::position_of(std::size_t index) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

Position Reader::position() const { return position_of(index_); }

Position Reader::peek_position() const {
  // index_ + 1 is the 1-based column of the unread byte; the cap makes an end-of-text error name
  // the last byte.
  return position_of(std::min(index_ + 1, text_.size()));
}

Error Reader::error(std::string message) const { return {std::move(message), position()}; }

Error Reader::peek_error(std::string message) const {
  return {std::move(message), peek_position()};
}

// Lets value-check errors, built without a position, point at where reading stopped.
Error Reader::fix(Error e) const {
  if (!e.position) e.position = position();
  return e;
}

// Each byte is consumed before comparing, so a mismatch error names the wrong byte; "nul" at the
// end of text fails as EOF.
Expected<void, Error> Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (index_ == text_.size()) return unexpected(error(std::string(eof_value)));
    char c = text_[index_++];
    if (c != expected) return unexpected(error("expected ident"));
  }
  return {};
}

Expected<std::uint32_t, Error> Reader::read_hex4() {
  // With fewer than four bytes left, jumping to the end places the EOF error on the last byte of
  // the text.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return unexpected(error(std::string(eof_string)));
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[index_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return unexpected(error("invalid escape"));
    v = v * 16 + d;
  }
  return v;
}

// After a consumed '\': decodes one escape into scratch_.
Expected<void, Error> Reader::read_escape() {
  if (index_ == text_.size()) return unexpected(error(std::string(eof_string)));
  char c = text_[index_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return unexpected(error("invalid escape"));
  }
  auto first = read_hex4();
  if (!first) return unexpected(first.error());
  std::uint32_t cp = *first;
  // A low surrogate is only valid right after a high one.
  if (cp >= 0xdc00 && cp <= 0xdfff) {
    return unexpected(error("lone trailing surrogate in hex escape"));
  }
  if (cp >= 0xd800 && cp <= 0xdbff) {
    if (text_.size() - index_ < 2 || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
      if (index_ == text_.size()) return unexpected(error(std::string(eof_string)));
      return unexpected(error("unexpected end of hex escape"));
    }
    index_ += 2;
    auto second = read_hex4();
    if (!second) return unexpected(second.error());
    if (*second < 0xdc00 || *second > 0xdfff) {
      return unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xd800) << 10) + (*second - 0xdc00);
  }
  append_utf8(scratch_, cp);
  return {};
}

// A string with no escape comes back as a view of the input, with no copy. At the first backslash
// the bytes so far start collecting in scratch_, each plain run is appended before the next escape
// and at the closing quote, and the token then views scratch_, which the next string read
// overwrites.
Expected<StringToken, Error> Reader::read_string() {
  ++index_;  // the opening quote
  std::size_t start = index_;
  bool escaped = false;
  while (true) {
    if (index_ == text_.size()) return unexpected(error(std::string(eof_string)));
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      std::string_view run = text_.substr(start, index_ - start);
      ++index_;
      if (!escaped) return StringToken{run, false};
      scratch_.append(run);
      return StringToken{scratch_, true};
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared only at this string's first escape, dropping whatever an earlier string left
        // there.
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(text_.substr(start, index_ - start));
      ++index_;
      auto e = read_escape();
      if (!e) return unexpected(e.error());
      // The next plain run starts after the escape, so its source bytes are not copied.
      start = index_;
      continue;
    }
    // Raw bytes below 0x20 must be escaped in JSON; the byte is consumed so the error names it.
    if (c < 0x20) {
      ++index_;
      return unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      ++index_;
      continue;
    }
    // Multi-byte characters are validated and skipped, not copied; an invalid one fails at its
    // lead byte.
    std::size_t len = utf8_sequence_length(text_.substr(index_));
    if (len == 0) {
      ++index_;
      return unexpected(error("invalid unicode code point"));
    }
    index_ += len;
  }
}

// Follows the JSON grammar: optional minus, a lone 0 or a digit run not starting with 0, optional
// fraction, optional exponent. Integers that fit in 64 bits come back exact; anything else is
// parsed from the literal by from_chars.
Expected<Number, Error> Reader::read_number() {
  const std::size_t start = index_;
  bool negative = false;
  // Safe to index: the caller's peek_token showed this byte.
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ == text_.size()) return unexpected(error(std::string(eof_value)));
  char first = text_[index_++];
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool integral = true;
  if (first == '0') {
    // A leading zero followed by a digit, as in 01, fails at the second digit.
    if (index_ < text_.size() && is_digit(text_[index_])) {
      return unexpected(peek_error("invalid number"));
    }
  } else if (is_digit(first)) {
    magnitude = static_cast<std::uint64_t>(first - '0');
    while (index_ < text_.size() && is_digit(text_[index_])) {
      auto d = static_cast<std::uint64_t>(text_[index_++] - '0');
      // Checks that magnitude * 10 + d stays within 2^64 - 1 before computing it. For
      // 18446744073709551616, the last digit 6 meets magnitude 1844674407370955161 above the bound
      // 1844674407370955160. Later digits are still consumed, and the number takes the floating
      // path.
      if (!overflow && magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      }
      if (!overflow) magnitude = magnitude * 10 + d;
    }
  } else {
    return unexpected(error("invalid number"));
  }

  if (index_ < text_.size() && text_[index_] == '.') {
    integral = false;
    ++index_;
    std::size_t digits = 0;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      ++digits;
    }
    // "1." followed by a non-digit is invalid; "1." at the end of text is EOF.
    if (digits == 0) {
      if (index_ < text_.size()) return unexpected(peek_error("invalid number"));
      return unexpected(peek_error(std::string(eof_value)));
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    integral = false;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ == text_.size()) return unexpected(error(std::string(eof_value)));
    // An exponent needs at least one digit; the offending byte is consumed so the error names it.
    if (!is_digit(text_[index_++])) return unexpected(error("invalid number"));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }

  Number n;
  if (integral && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = magnitude;
      return n;
    }
    // -0 and integers below the signed range read as floating point.
    constexpr auto signed_limit = std::uint64_t{1} << 63;
    // 2^63 maps straight to the minimum, which has no positive int64 form; larger magnitudes and
    // -0 fall through to floating.
    if (magnitude != 0 && magnitude <= signed_limit) {
      n.kind = Number::Kind::negative_integer;
      n.i = magnitude == signed_limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
      return n;
    }
  }

  std::string_view literal = text_.substr(start, index_ - start);
  n.kind = Number::Kind::floating;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
  (void)ptr;
  // Out of range covers both underflow and overflow, so the literal decides. scale is the decimal
  // exponent of the leading digit plus one: 123.4 gives 3, 0.005 gives -2. 1e-400 sums to -399 and
  // reads as zero; 1e400 sums to 401 and fails.
  if (ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow by the decimal magnitude of the literal.
    std::string_view body = negative ? literal.substr(1) : literal;
    auto e_at = body.find_first_of("eE");
    long exponent = 0;
    if (e_at != std::string_view::npos) {
      std::string_view exp = body.substr(e_at + 1);
      bool exp_negative = !exp.empty() && exp.front() == '-';
      if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
      // Clamped at 2^40 so a long run of exponent digits cannot overflow long.
      for (char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 1L << 40);
      if (exp_negative) exponent = -exponent;
    }
    std::string_view mantissa = body.substr(0, e_at);
    auto point = mantissa.find('.');
    auto first_nonzero = mantissa.find_first_of("123456789");
    long scale;
    if (point == std::string_view::npos) point = mantissa.size();
    if (first_nonzero < point) scale = static_cast<long>(point - first_nonzero);
    else scale = -static_cast<long>(first_nonzero - point - 1);
    if (scale + exponent < 0) {
      n.f = negative ? -0.0 : 0.0;
      return n;
    }
    return unexpected(error("number out of range"));
  }
  // A result of infinity is also reported as out of range.
  if (ec != std::errc() || std::isinf(n.f)) return unexpected(error("number out of range"));
  return n;
}

Expected<void, Error> Reader::enter() {
  // remaining_depth_ starts at max_nesting_depth + 1, so 127 opens succeed and the 128th fails.
  // The undo keeps the counter balanced on failure, and the bracket is consumed only on success.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return unexpected(peek_error("recursion limit exceeded"));
  }
  ++index_;
  return {};
}

// The open vector stands in for the call stack, so unlimited nesting uses heap, not stack.
// depth_before lets any failure give back the counted levels entered during the skip. Example
// "[1]": '[' opens a frame, 1 is read, the frame is popped, ']' closes it and the stack is empty.
Expected<void, Error> Reader::skip_value(DepthRule rule) {
  // Frames of the arrays and objects that are open, innermost last.
  std::vector<char> open;
  const int depth_before = remaining_depth_;
  auto close_all = [&] { remaining_depth_ = depth_before; };

  while (true) {
    // One value.
    auto peek = peek_token();
    if (!peek) {
      close_all();
      return unexpected(peek_error(std::string(eof_value)));
    }
    std::optional<char> opened;
    switch (*peek) {
      case 'n': case 't': case 'f': {
        // The first byte picks the literal; read_literal checks all of it.
        auto word = *peek == 'n' ? "null" : *peek == 't' ? "true" : "false";
        auto r = read_literal(word);
        if (!r) { close_all(); return r; }
        break;
      }
      case '"': {
        auto r = read_string();
        if (!r) { close_all(); return unexpected(r.error()); }
        break;
      }
      case '[': case '{': {
        if (rule == DepthRule::counted) {
          auto r = enter();
          if (!r) { close_all(); return r; }
        } else {
          // Unlimited: the bracket is consumed without touching the depth counter.
          bump();
        }
        opened = *peek;
        break;
      }
      default: {
        if (*peek == '-' || is_digit(*peek)) {
          auto r = read_number();
          if (!r) { close_all(); return unexpected(r.error()); }
          break;
        }
        close_all();
        return unexpected(peek_error("expected value"));
      }
    }

    // Where the value leaves us: inside a new frame (no comma wanted before its first entry)
    // or after an entry of the enclosing one.
    char frame;
    bool after_entry;
    if (opened) {
      frame = *opened;
      after_entry = false;
    } else if (!open.empty()) {
      frame = open.back();
      open.pop_back();
      after_entry = true;
    } else {
      // A scalar with no open frames is the whole value.
      return {};
    }

    // Close frames until one wants another entry.
    while (true) {
      auto next = peek_token();
      if (!next) {
        close_all();
        return unexpected(peek_error(std::string(frame == '[' ? eof_list : eof_object)));
      }
      char closing = frame == '[' ? ']' : '}';
      if (*next == closing) {
        bump();
        // One counted level is released per closing bracket, pairing with enter.
        if (rule == DepthRule::counted) leave();
        if (open.empty()) return {};
        frame = open.back();
        open.pop_back();
        after_entry = true;
        continue;
      }
      if (after_entry) {
        if (*next != ',') {
          close_all();
          return unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        bump();
        auto after_comma = peek_token();
        // Rejects input like [1,] or {"a":1,}.
        if (after_comma && *after_comma == closing) {
          close_all();
          return unexpected(peek_error("trailing comma"));
        }
      }
      break;
    }

    // Each object entry begins with a string key and a colon; its value is read on the next pass
    // of the outer loop.
    if (frame == '{') {
      auto key = peek_token();
      if (!key) { close_all(); return unexpected(peek_error(std::string(eof_object))); }
      if (*key != '"') { close_all(); return unexpected(peek_error("key must be a string")); }
      auto s = read_string();
      if (!s) { close_all(); return unexpected(s.error()); }
      auto colon = peek_token();
      if (!colon) { close_all(); return unexpected(peek_error(std::string(eof_object))); }
      if (*colon != ':') { close_all(); return unexpected(peek_error("expected `:`")); }
      bump();
    }
    // The frame goes back on the stack while its entry's value is read.
    open.push_back(frame);
  }
}

Expected<std::string_view, Error> Reader::capture_value(DepthRule rule) {
  // Skipping blanks first keeps them out of the captured text; the end is the last consumed byte,
  // so trailing blanks are excluded too.
  peek_token();
  std::size_t start = index_;
  auto r = skip_value(rule);
  if (!r) return unexpected(r.error());
  return text_.substr(start, index_ - start);
}

// Counts commas at the array's own level, jumping over strings with memchr and tracking brackets
// without checking that they match. Non-blank content means commas + 1 elements, capped by scanned
// bytes over min_element_bytes plus one. Example "[1,2,3]" with min 1: 2 commas give 3, 6 bytes
// cap at 7, result 3.
std::size_t Reader::elements_ahead(std::size_t min_element_bytes) const {
  std::size_t i = index_;
  while (i < text_.size() && is_blank(text_[i])) ++i;
  if (i == text_.size() || text_[i] != '[') return 0;
  const char* const open = text_.data() + i;
  const char* const end = text_.data() + text_.size();
  const char* p = open + 1;
  std::size_t commas = 0;
  int depth = 0;  // of arrays and objects inside the array
  bool any = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '"') {
      // On to the closing quote: the next one that an even run of backslashes precedes.
      for (;;) {
        p = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
        if (p == nullptr) return 0;
        const char* run = p;
        while (run[-1] == '\\') --run;  // stops at the opening quote at the latest
        // Example: in "a\\" the closing quote follows a run of two backslashes, so it ends the
        // string.
        if ((p - run) % 2 == 0) break;
      }
      any = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      any = true;
    } else if (c == ']' || c == '}') {
      // A closer at depth 0 ends the array; its type is not checked against the opener.
      if (depth-- == 0) break;
    } else if (c == ',') {
      if (depth == 0) ++commas;
    } else if (!is_blank(c)) {
      any = true;
    }
  }
  // An unterminated string returns 0 earlier; an unterminated array leaves p at the end and counts
  // what was seen.
  const std::size_t count = any ? commas + 1 : 0;
  const auto bytes = static_cast<std::size_t>(p - open);
  return std::min(count, bytes / std::max<std::size_t>(min_element_bytes, 1) + 1);
}

// Consumes a scalar so fix() places the error at its last byte; before '[' or '{' nothing is
// consumed, so the position is the byte before them. If the scalar itself is malformed, that error
// is returned instead.
Error Reader::invalid_type_here(std::string_view expected) {
  auto peek = peek_token();
  if (!peek) return peek_error(std::string(eof_value));
  std::string found;
  switch (*peek) {
    case 'n': {
      auto r = read_literal("null");
      if (!r) return r.error();
      found = found_null;
      break;
    }
    case 't': {
      auto r = read_literal("true");
      if (!r) return r.error();
      found = found_bool(true);
      break;
    }
    case 'f': {
      auto r = read_literal("false");
      if (!r) return r.error();
      found = found_bool(false);
      break;
    }
    case '"': {
      auto r = read_string();
      if (!r) return r.error();
      found = found_string(r->value);
      break;
    }
    case '[': found = found_sequence; break;
    case '{': found = found_map; break;
    default: {
      if (*peek != '-' && !is_digit(*peek)) return peek_error("expected value");
      auto r = read_number();
      if (!r) return r.error();
      found = r->found();
      break;
    }
  }
  return fix(json::invalid_type(found, expected));
}

Expected<void, Error> Reader::finish() {
  // Any non-blank byte left is named by its position.
  if (peek_token()) return unexpected(peek_error("trailing characters"));
  return {};
}

// The first key needs no comma; later keys need one, and '}' right after a comma is a trailing
// comma. At '}' it returns nullopt without consuming, so end() does.
Expected<std::optional<std::string_view>, Error> ObjectCursor::next_key() {
  auto peek = r_.peek_token();
  if (!peek) return unexpected(r_.peek_error(std::string(eof_object)));
  if (*peek == '}') return std::optional<std::string_view>{};
  if (first_) {
    first_ = false;
  } else {
    if (*peek != ',') return unexpected(r_.peek_error("expected `,` or `}`"));
    r_.bump();
    peek = r_.peek_token();
    // EOF right after a comma is reported as EOF in a value, not in an object.
    if (!peek) return unexpected(r_.peek_error(std::string(eof_value)));
    if (*peek == '}') return unexpected(r_.peek_error("trailing comma"));
  }
  if (*peek != '"') return unexpected(r_.peek_error("key must be a string"));
  auto key = r_.read_string();
  if (!key) return unexpected(key.error());
  return std::optional<std::string_view>{key->value};
}

Expected<void, Error> ObjectCursor::colon() {
  auto peek = r_.peek_token();
  if (!peek) return unexpected(r_.peek_error(std::string(eof_object)));
  if (*peek != ':') return unexpected(r_.peek_error("expected `:`"));
  r_.bump();
  return {};
}

Expected<void, Error> ObjectCursor::end() {
  auto peek = r_.peek_token();
  if (!peek) return unexpected(r_.peek_error(std::string(eof_object)));
  if (*peek == '}') {
    r_.bump();
    return {};
  }
  // A byte other than '}' fails: a comma as a trailing comma, anything else as trailing
  // characters.
  if (*peek == ',') return unexpected(r_.peek_error("trailing comma"));
  return unexpected(r_.peek_error("trailing characters"));
}

Expected<bool, Error> ArrayCursor::next() {
  auto peek = r_.peek_token();
  if (!peek) return unexpected(r_.peek_error(std::string(eof_list)));
  // ']' is left unconsumed for end().
  if (*peek == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  // Every element after the first needs a separating comma; the element's first byte stays
  // unconsumed for the caller.
  if (*peek != ',') return unexpected(r_.peek_error("expected `,` or `]`"));
  r_.bump();
  peek = r_.peek_token();
  if (!peek) return unexpected(r_.peek_error(std::string(eof_value)));
  if (*peek == ']') return unexpected(r_.peek_error("trailing comma"));
  return true;
}

Expected<void, Error> ArrayCursor::end() {
  auto peek = r_.peek_token();
  if (!peek) return unexpected(r_.peek_error(std::string(eof_list)));
  if (*peek == ']') {
    r_.bump();
    return {};
  }
  // When reading stops before ']': a comma then ']' is a trailing comma; a comma then more content
  // fails as trailing characters at the byte after the comma.
  if (*peek == ',') {
    r_.bump();
    auto after = r_.peek_token();
    if (after && *after == ']') return unexpected(r_.peek_error("trailing comma"));
  }
  return unexpected(r_.peek_error("trailing characters"));
}

}  // namespace vorn::json
