/*
 * Parses an RFC 3339 date-time into seconds and nanoseconds since the Unix epoch. parse_rfc3339
 * drives a Scanner over the text and reads each field in order, returning at the first error with
 * one of four fixed messages. The day is checked against its month only after the whole text has
 * been read. So "2023-02-30T10:00:00Zjunk" reports trailing input rather than out of range.
 * days_in_month and days_from_civil then turn the fields into a day count, and the time of day and
 * offset are added to it.
 */
#include "json/timestamp.hpp"

namespace vorn::json {

namespace {

// Every failure returns one of these four texts, matching the list in the header.
constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view out_of_range = "input is out of range";
constexpr std::string_view too_long = "trailing input";

// The shortest text of the shape: date, separator and time without fraction or offset.
constexpr std::size_t min_length = 19;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the previous year and the leap day
  // falls at the year's end; 2000-02-29 is computed with y = 1999.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  // Year of era, always in 0..399.
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0..365; (153*mp+2)/5 gives the days before month mp, e.g. April
  // (mp=1) gives 155/5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Day of era, 0..146096: one leap day per four years, none on centuries except the fourth.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, 4*146097+135080 = 719468,
  // so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The year comes from four digits, so it is never negative here.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m is already within 1..12, checked by field(2, 1, 12), so the index stays inside the table.
  return m == 2 && leap ? 29 : days[m - 1];
}

// Cursor over the text still unread. number, literal and field consume nothing when they fail, and
// each success removes exactly what was accepted.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool empty() const { return s_.empty(); }
  std::string_view rest() const { return s_; }
  void skip(std::size_t n) { s_.remove_prefix(n); }

  // Exactly `width` digits.
  Expected<unsigned, std::string> number(std::size_t width) {
    // Too few characters is reported as a premature end, even if they are not digits: "2a" read
    // with width 4 gives too_short.
    if (s_.size() < width) return unexpected(std::string(too_short));
    unsigned v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!is_digit(s_[i])) return unexpected(std::string(invalid));
      v = v * 10 + static_cast<unsigned>(s_[i] - '0');
    }
    s_.remove_prefix(width);
    return v;
  }

  Expected<void, std::string> literal(char c) {
    if (s_.empty()) return unexpected(std::string(too_short));
    if (s_.front() != c) return unexpected(std::string(invalid));
    s_.remove_prefix(1);
    return {};
  }

  // A field of `width` digits within [lo, hi].
  Expected<unsigned, std::string> field(std::size_t width, unsigned lo, unsigned hi) {
    auto v = number(width);
    // The range is tested only when the digits parsed; a parse error passes through unchanged.
    if (v && (*v < lo || *v > hi)) return unexpected(std::string(out_of_range));
    return v;
  }

  // One to nine digits scaled to nanoseconds; further digits are skipped.
  Expected<std::uint32_t, std::string> nanoseconds() {
    if (s_.empty()) return unexpected(std::string(too_short));
    if (!is_digit(s_.front())) return unexpected(std::string(invalid));
    std::uint32_t v = 0;
    std::size_t digits = 0;
    // At most nine digits are accumulated, so v stays below 10^9 and fits in 32 bits.
    while (digits < 9 && digits < s_.size() && is_digit(s_[digits])) {
      v = v * 10 + static_cast<std::uint32_t>(s_[digits] - '0');
      ++digits;
    }
    // Scales short fractions: "5" becomes 500000000 and "123" becomes 123000000.
    for (std::size_t k = digits; k < 9; ++k) v *= 10;
    s_.remove_prefix(digits);
    while (!s_.empty() && is_digit(s_.front())) s_.remove_prefix(1);
    return v;
  }

  // Offset east of UTC in seconds.
  Expected<std::int64_t, std::string> offset() {
    static constexpr std::string_view minus_sign = "\xe2\x88\x92";  // U+2212
    if (s_.empty()) return unexpected(std::string(too_short));
    // Z and z both mean UTC, offset 0.
    if (s_.front() == 'Z' || s_.front() == 'z') {
      s_.remove_prefix(1);
      return 0;
    }
    bool negative;
    if (s_.front() == '+') {
      negative = false;
      s_.remove_prefix(1);
    } else if (s_.front() == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.starts_with(minus_sign)) {
      // The three-byte sign counts like '-'.
      negative = true;
      s_.remove_prefix(minus_sign.size());
    } else {
      return unexpected(std::string(invalid));
    }
    auto hours = number(2);
    if (!hours) return unexpected(hours.error());
    if (auto c = literal(':'); !c) return unexpected(c.error());
    // Minutes are read here directly: a first digit above 5 is out of range, so only 00..59 pass.
    if (s_.size() < 2) return unexpected(std::string(too_short));
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return unexpected(std::string(invalid));
    if (s_[0] > '5') return unexpected(std::string(out_of_range));
    auto minutes = static_cast<unsigned>((s_[0] - '0') * 10 + (s_[1] - '0'));
    s_.remove_prefix(2);
    // "-05:30" gives 5*3600 + 30*60 = 19800, returned as -19800.
    std::int64_t seconds = static_cast<std::int64_t>(*hours) * 3600 + minutes * 60;
    // Hours come unchecked from number(2); this limit allows offsets up to 23:59, and 24:00 is
    // refused.
    if (seconds >= 24 * 3600) return unexpected(std::string(out_of_range));
    return negative ? -seconds : seconds;
  }

 private:
  std::string_view s_;
};

}  // namespace

Expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  // Texts under 19 characters fail here, before any field is read.
  if (text.size() < min_length) return unexpected(std::string(too_short));
  Scanner s(text);

  auto year = s.number(4);
  if (!year) return unexpected(year.error());
  if (auto c = s.literal('-'); !c) return unexpected(c.error());
  auto month = s.field(2, 1, 12);
  if (!month) return unexpected(month.error());
  if (auto c = s.literal('-'); !c) return unexpected(c.error());
  auto day = s.field(2, 1, 31);
  if (!day) return unexpected(day.error());

  // The text ends after the day, so a separator is needed.
  if (s.empty()) return unexpected(std::string(too_short));
  char sep = s.rest().front();
  if (sep != 'T' && sep != 't' && sep != ' ') return unexpected(std::string(invalid));
  s.skip(1);

  auto hour = s.field(2, 0, 23);
  if (!hour) return unexpected(hour.error());
  if (auto c = s.literal(':'); !c) return unexpected(c.error());
  auto minute = s.field(2, 0, 59);
  if (!minute) return unexpected(minute.error());
  if (auto c = s.literal(':'); !c) return unexpected(c.error());
  // 60 is a leap second; counted on, it lands on the first second of the next minute.
  auto second = s.field(2, 0, 60);
  if (!second) return unexpected(second.error());

  std::uint32_t nanos = 0;
  // The fraction is optional; only a '.' starts it.
  if (!s.empty() && s.rest().front() == '.') {
    s.skip(1);
    auto n = s.nanoseconds();
    if (!n) return unexpected(n.error());
    nanos = *n;
  }

  auto offset = s.offset();
  if (!offset) return unexpected(offset.error());
  // Anything after the offset is refused.
  if (!s.empty()) return unexpected(std::string(too_long));

  // 2023-02-29 fails here with 28 days, while 2024-02-29 passes.
  if (*day > days_in_month(*year, *month)) return unexpected(std::string(out_of_range));

  // Subtracting the offset gives UTC: "1970-01-01T01:00:00+01:00" gives 0 + 3600 - 3600 = 0, and
  // 23:59:60 adds up to the next day's 00:00:00.
  std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 +
                      static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + *second - *offset;
  return Timestamp{secs, nanos};
}

}  // namespace vorn::json
