/*
 * Renders tracing callbacks as single text lines on an output stream, optionally coloured with
 * ANSI escape codes. Every span the printer hears of is kept in live_, keyed by id, from
 * on_new_span until on_close. on_record edits a live span's fields, and each printed line rebuilds
 * its scope by walking parent links through live_. Every callback holds mutex_ for its whole run
 * and writes a complete line before flushing, so lines from different threads never mix.
 */
#include "telemetry/console_printer.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "telemetry/environment.hpp"
#include "telemetry/otlp_encoding.hpp"
#include "telemetry/redaction.hpp"

namespace vorn::telemetry {
namespace {

constexpr std::string_view kDim = "2";
constexpr std::string_view kBold = "1";
constexpr std::string_view kItalic = "3";

// ANSI foreground colours per level; a value outside the enumerators gets "0", the reset code, and
// prints uncoloured.
std::string_view level_colour(tracing::Level level) {
  switch (level) {
    case tracing::Level::Trace: return "35";
    case tracing::Level::Debug: return "34";
    case tracing::Level::Info: return "32";
    case tracing::Level::Warn: return "33";
    case tracing::Level::Error: return "31";
  }
  return "0";
}

// Control characters are escaped so that one record stays one line.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Quote and backslash are escaped too, so a string value that value_text puts between quotes
      // cannot end early.
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // Bytes from 0x80 up pass unchanged so UTF-8 text stays readable; only ASCII control bytes
      // and DEL become \xNN, e.g. byte 0x1b prints as \x1b.
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
}

std::string value_text(const tracing::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The empty alternative renders as nothing; fields_text skips it before calling here.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string out = "\"";
          append_escaped(out, v);
          return out + "\"";
        } else {
          // The remaining alternatives are integers, printed in decimal by std::to_string.
          return std::to_string(v);
        }
      },
      value);
}

std::string rfc3339_micros(tracing::UnixNanos nanos) {
  // Whole seconds go through gmtime_r for a UTC date and the fraction is kept apart, e.g. nanos
  // 1'500'000'123 gives second 1 and micros 500000, printed as .500000Z.
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>((nanos / 1000) % 1'000'000));
  return buf;
}

tracing::UnixNanos system_now() {
  return static_cast<tracing::UnixNanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

bool console_colour_wanted(const std::optional<std::string>& no_color) {
  // Colour stays on for an unset, empty or non-UTF-8 NO_COLOR; any other value turns it off.
  return !no_color || no_color->empty() || !is_valid_utf8(*no_color);
}

std::string format_duration(std::uint64_t nanos) {
  double value = static_cast<double>(nanos);
  const char* unit = "ns";
  if (value >= 1e9) {
    value /= 1e9;
    unit = "s";
  } else if (value >= 1e6) {
    value /= 1e6;
    unit = "ms";
  } else if (value >= 1e3) {
    value /= 1e3;
    unit = "µs";
  }
  char buf[32];
  // Under 1000 ns the count prints as an integer. Otherwise the decimals keep three significant
  // digits: 1'200'000 ns is 1.2 ms, under 10, so "1.20ms"; 35'000 ns is 35 µs, under 100, so
  // "35.0µs".
  if (nanos < 1000) {
    std::snprintf(buf, sizeof buf, "%llu%s", static_cast<unsigned long long>(nanos), unit);
  } else {
    int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
    std::snprintf(buf, sizeof buf, "%.*f%s", decimals, value, unit);
  }
  return buf;
}

ConsolePrinter::ConsolePrinter(std::ostream& out, bool colour, Clock clock)
    : out_(out), colour_(colour), clock_(clock ? std::move(clock) : Clock(system_now)) {}

std::string ConsolePrinter::paint(std::string_view text, std::string_view code) const {
  // Without colour the text comes back as is; with it, each piece is wrapped as ESC[<code>m …
  // ESC[0m, resetting all attributes after it.
  if (!colour_) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string ConsolePrinter::prefix(tracing::UnixNanos time, tracing::Level level) const {
  std::string lvl(tracing::level_name(level));
  // Left-pads the level name to five characters so the messages line up, e.g. "INFO" becomes "
  // INFO".
  lvl.insert(0, 5 - lvl.size(), ' ');
  return paint(rfc3339_micros(time), kDim) + " " + paint(lvl, level_colour(level)) + " ";
}

std::string ConsolePrinter::fields_text(const tracing::Fields& fields) const {
  std::string out;
  for (const auto& f : fields) {
    auto value = redacted_value(f);
    // A field whose redacted value is the empty alternative is left out entirely, name included.
    if (std::holds_alternative<std::monostate>(value)) continue;
    if (!out.empty()) out += ' ';
    out += paint(f.name, kItalic);
    out += paint("=", kDim);
    out += value_text(value);
  }
  return out;
}

std::string ConsolePrinter::scope(tracing::SpanId innermost) const {
  std::vector<const LiveSpan*> chain;
  // Follows parent links until id 0 or a span not in live_, collecting innermost first; the second
  // loop prints outermost first, each as name{fields}: .
  for (auto id = innermost; id != 0;) {
    auto it = live_.find(id);
    if (it == live_.end()) break;
    chain.push_back(&it->second);
    id = it->second.parent;
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += paint((*it)->name, kBold);
    auto fields = fields_text((*it)->fields);
    if (!fields.empty()) out += paint("{", kBold) + fields + paint("}", kBold);
    out += paint(":", kDim);
  }
  if (!out.empty()) out += ' ';
  return out;
}

void ConsolePrinter::span_line(tracing::SpanId id, std::string_view what) {
  auto it = live_.find(id);
  // An id not in live_ prints nothing, so entering or leaving a span never announced through
  // on_new_span is silent.
  if (it == live_.end()) return;
  out_ << prefix(clock_(), it->second.level) << scope(id) << what << '\n';
  out_.flush();
}

void ConsolePrinter::on_new_span(const tracing::SpanRecord& span) {
  std::lock_guard lock(mutex_);
  live_[span.context.span_id] = LiveSpan{span.name, span.level, span.parent, span.fields};
  span_line(span.context.span_id, "new");
}

void ConsolePrinter::on_record(tracing::SpanId span, const tracing::Field& field) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(span);
  if (it == live_.end()) return;
  for (auto& f : it->second.fields) {
    // Recording an existing name replaces its value in place and keeps field order; a new name is
    // appended. Nothing is printed until the span's next line.
    if (f.name == field.name) {
      f.value = field.value;
      return;
    }
  }
  it->second.fields.push_back(field);
}

void ConsolePrinter::on_enter(tracing::SpanId span) {
  std::lock_guard lock(mutex_);
  span_line(span, "enter");
}

void ConsolePrinter::on_exit(tracing::SpanId span) {
  std::lock_guard lock(mutex_);
  span_line(span, "exit");
}

void ConsolePrinter::on_event(const tracing::EventRecord& event) {
  std::lock_guard lock(mutex_);
  // An event time of 0 means none was recorded, so the printer's clock stamps the line.
  std::string line = prefix(event.time ? event.time : clock_(), event.level) + scope(event.parent);
  line += paint(event.target + ":", kDim);
  line += ' ';
  append_escaped(line, redacted_text(event.message));
  auto fields = fields_text(event.fields);
  if (!fields.empty()) line += ' ' + fields;
  out_ << line << '\n';
  out_.flush();
}

void ConsolePrinter::on_close(const tracing::SpanRecord& span) {
  std::lock_guard lock(mutex_);
  auto id = span.context.span_id;
  // A span closed without having been announced is added first so its close line can still print;
  // it is then erased and drops out of later scopes.
  if (!live_.contains(id)) live_[id] = LiveSpan{span.name, span.level, span.parent, span.fields};
  span_line(id, "close " + paint("time.busy", kItalic) + paint("=", kDim) + format_duration(span.busy_ns) + " " +
                    paint("time.idle", kItalic) + paint("=", kDim) + format_duration(span.idle_ns));
  live_.erase(id);
}

}  // namespace vorn::telemetry
