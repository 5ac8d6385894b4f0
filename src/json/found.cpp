/*
 * Names a rejected value for error texts: each found_* helper puts a kind word before the value in
 * backquotes, or before the escaped quoted text for strings. format_float turns the shortest
 * round-trip scientific digits into plain decimal. quote_escaped walks the bytes, escaping quotes,
 * backslashes and control bytes, including two-byte C1 controls, and passes everything else
 * through.
 */
#include "json/found.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vorn::json {

std::string found_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string found_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string found_signed(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string found_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string found_string(std::string_view text) { return "string " + quote_escaped(text); }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits come in scientific form ("-1.2345e+03"); spread them out.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as the same double;
  // 64 bytes hold any such text.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // Example: 4812.0 prints as 4.812e+03, so digits is "4812" and exponent is 3; 0.0 prints as
  // 0e+00, so digits is "0" and exponent is 0.
  long exponent = std::strtol(std::string(sci.substr(e_at + 1)).c_str(), nullptr, 10);

  // Number of digits standing before the decimal point.
  long point = exponent + 1;
  auto n = static_cast<long>(digits.size());
  // 1e-07 gives point -6: "0." then six zeros then "1", i.e. 0.0000001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  auto hex_escape = [&out](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hex_escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080..U+009F) are not printable either.
      hex_escape(static_cast<unsigned char>(text[i + 1]));
      // Both bytes of the C1 pair are consumed; the second byte alone equals the code point, so it
      // is what the escape shows.
      ++i;
    } else {
      // Bytes at 0x80 and above otherwise pass through unchanged, so multi-byte UTF-8 stays
      // readable.
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn::json
