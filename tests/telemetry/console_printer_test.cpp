/*
 * Tests the console printer: a scripted span life, play_nested_span, is fed either straight to a
 * ConsolePrinter with a fixed clock or through build_telemetry, and the printed lines are compared
 * with kPlainLines. Output built through build_telemetry carries the wall clock, so those tests
 * cut off the first 28 characters, the timestamp and its space, before comparing. Other tests
 * check level colours, escaping of newlines, redaction of tokens and duration formatting.
 */
#include "telemetry/console_printer.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/telemetry.hpp"
#include "tracing/dispatch.hpp"
#include "tracing/span.hpp"

namespace vorn::telemetry {
namespace {

// The clock of every directly built printer and the event's time, so their timestamps are
// predictable.
constexpr tracing::UnixNanos kNoon = 1714564800ull * 1'000'000'000;  // 2024-05-01T12:00:00Z

// getline drops each newline and yields no empty last entry for text ending in one, so N printed
// lines give N entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Removes ANSI SGR escapes (ESC, '[', digits and semicolons, 'm') so coloured lines can be
// compared with the plain ones.
std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// A span "fs:read" holding a child span, which records a field and an event, then both close.
void play_nested_span(tracing::Subscriber& sink) {
  tracing::SpanRecord outer;
  outer.name = "fs:read";
  outer.context.span_id = 10;
  // error holds monostate, an empty value, and kPlainLines shows it left out of the braces, which
  // print {ino=2}.
  outer.fields = {{"ino", std::uint64_t{2}}, {"error", std::monostate{}}};
  tracing::SpanRecord inner;
  inner.name = "network:plinth.get_subtree.send";
  inner.context.span_id = 11;
  inner.parent = 10;
  inner.fields = {{"attempt", std::int64_t{1}}};
  tracing::EventRecord event;
  event.target = "vorn_fuse";
  event.message = "sending request";
  // The inner quotes come out backslash-escaped inside a quoted value.
  event.fields = {{"path", std::string("/a \"b\"")}};
  event.time = kNoon;
  event.parent = 11;

  // Ten calls give the nine lines of kPlainLines in this order: on_record prints no line of its
  // own and shows only in the field list of the lines after it.
  sink.on_new_span(outer);
  sink.on_enter(10);
  sink.on_new_span(inner);
  sink.on_enter(11);
  sink.on_event(event);
  sink.on_record(11, {"http.status_code", std::int64_t{200}});
  sink.on_exit(11);
  // on_close prints from the record it is given, so that record must already carry the recorded
  // field and the times.
  inner.fields.push_back({"http.status_code", std::int64_t{200}});
  // 1'200'000 ns prints as 1.20ms, 35'000 as 35.0µs, 2'000'000'000 as 2.00s and 352 as 352ns.
  inner.busy_ns = 1'200'000;
  inner.idle_ns = 35'000;
  sink.on_close(inner);
  sink.on_exit(10);
  outer.busy_ns = 2'000'000'000;
  outer.idle_ns = 352;
  sink.on_close(outer);
}

const std::vector<std::string> kPlainLines = {
    " INFO fs:read{ino=2}: new",
    " INFO fs:read{ino=2}: enter",
    " INFO fs:read{ino=2}:network:plinth.get_subtree.send{attempt=1}: new",
    " INFO fs:read{ino=2}:network:plinth.get_subtree.send{attempt=1}: enter",
    " INFO fs:read{ino=2}:network:plinth.get_subtree.send{attempt=1}: vorn_fuse: sending request "
    "path=\"/a \\\"b\\\"\"",
    " INFO fs:read{ino=2}:network:plinth.get_subtree.send{attempt=1 http.status_code=200}: exit",
    " INFO fs:read{ino=2}:network:plinth.get_subtree.send{attempt=1 http.status_code=200}: close "
    "time.busy=1.20ms time.idle=35.0µs",
    " INFO fs:read{ino=2}: exit",
    " INFO fs:read{ino=2}: close time.busy=2.00s time.idle=352ns",
};

// The fixture is itself the Subscriber and forwards each call to printer, so play_nested_span can
// drive it with *this; enabled admits every target and level.
class FixedClockPrinter : public ::testing::Test, public tracing::Subscriber {
 protected:
  bool enabled(std::string_view, tracing::Level) const override { return true; }
  void on_new_span(const tracing::SpanRecord& s) override { printer.on_new_span(s); }
  void on_record(tracing::SpanId id, const tracing::Field& f) override { printer.on_record(id, f); }
  void on_enter(tracing::SpanId id) override { printer.on_enter(id); }
  void on_exit(tracing::SpanId id) override { printer.on_exit(id); }
  void on_event(const tracing::EventRecord& e) override { printer.on_event(e); }
  void on_close(const tracing::SpanRecord& s) override { printer.on_close(s); }

  std::ostringstream out;
  // false turns colours off; the clock pins every timestamp to kNoon.
  ConsolePrinter printer{out, false, [] { return kNoon; }};
};

TEST_F(FixedClockPrinter, PrintsTheLifeOfNestedSpansAndTheirEvents) {
  play_nested_span(*this);
  std::vector<std::string> expected;
  // The fixed timestamp and its space make 28 characters, the cut the other tests use.
  for (const auto& l : kPlainLines) expected.push_back("2024-05-01T12:00:00.000000Z " + l);
  EXPECT_EQ(lines_of(out.str()), expected);
}

struct ColourCase {
  std::string name;
  std::optional<std::string> no_color;
  bool colour;
};

class NoColorTest : public ::testing::TestWithParam<ColourCase> {};

// Through the telemetry set-up, as --debug runs it: the same text, with or without colours.
TEST_P(NoColorTest, DecidesColoursAndKeepsTheText) {
  std::ostringstream out;
  TelemetryConfig config;
  config.debug = true;
  TelemetryOptions options;
  options.console = &out;
  // Only NO_COLOR gets an answer; every other variable reads as unset, so the process environment
  // plays no part.
  options.env = [no_color = GetParam().no_color](std::string_view name) -> std::optional<std::string> {
    return name == "NO_COLOR" ? no_color : std::nullopt;
  };
  auto telemetry = build_telemetry(config, options);
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  play_nested_span(*telemetry->subscriber);

  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), kPlainLines.size()) << out.str();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line counts as coloured when it holds any ESC byte.
    EXPECT_EQ(lines[i].find('\x1b') != std::string::npos, GetParam().colour) << lines[i];
    // The timestamp is the wall clock here; everything after it is fixed.
    EXPECT_EQ(strip_ansi(lines[i]).substr(28), kPlainLines[i]);
  }
}

// Unset and empty NO_COLOR keep colours, a set value turns them off, and the
// not_utf8_counts_as_unset case keeps them too; each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Values, NoColorTest,
                         ::testing::Values(ColourCase{"unset", std::nullopt, true}, ColourCase{"empty", "", true},
                                           ColourCase{"set", "1", false},
                                           ColourCase{"not_utf8_counts_as_unset", "\xff\xfe", true}),
                         [](const auto& info) { return info.param.name; });

TEST(ConsoleColours, EachLevelHasItsColour) {
  struct Case {
    tracing::Level level;
    std::string painted;
  };
  // Each level is wrapped in its SGR colour and a reset; WARN and INFO keep a leading space so
  // every level is five characters wide.
  for (const auto& c : {Case{tracing::Level::Error, "\x1b[31mERROR\x1b[0m"}, Case{tracing::Level::Warn, "\x1b[33m WARN\x1b[0m"},
                        Case{tracing::Level::Info, "\x1b[32m INFO\x1b[0m"}, Case{tracing::Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
                        Case{tracing::Level::Trace, "\x1b[35mTRACE\x1b[0m"}}) {
    std::ostringstream out;
    ConsolePrinter printer(out, true, [] { return kNoon; });
    tracing::EventRecord e;
    e.level = c.level;
    e.target = "vorn_fuse";
    e.message = "m";
    printer.on_event(e);
    EXPECT_NE(out.str().find(c.painted), std::string::npos) << out.str();
  }
}

TEST(ConsoleOutput, NewlinesAndSecretsCannotBreakOrLeakALine) {
  std::ostringstream out;
  ConsolePrinter printer(out, false, [] { return kNoon; });
  tracing::EventRecord e;
  e.target = "vorn_fuse";
  e.message = "line one\nline two";
  // Both fields carry the same token text and both come out redacted, so redaction goes by the
  // value and not only by the name authorization.
  e.fields = {{"authorization", std::string("Zarnik-SDK-Token abc")}, {"note", std::string("Zarnik-SDK-Token abc")}};
  printer.on_event(e);
  // The newline in the message prints as backslash and n, so one event stays one line.
  EXPECT_EQ(out.str(),
            "2024-05-01T12:00:00.000000Z  INFO vorn_fuse: line one\\nline two authorization=\"[redacted]\" "
            "note=\"[redacted]\"\n");
}

TEST(ConsoleOutput, DurationsKeepThreeSignificantDigits) {
  struct Case {
    std::uint64_t nanos;
    std::string text;
  };
  // Three significant digits: 27'640 becomes 27.6µs, 999'499 stays 999µs instead of rising to
  // 1.00ms, and below 1000 whole nanoseconds print.
  for (const auto& c : {Case{0, "0ns"}, Case{999, "999ns"}, Case{1000, "1.00µs"}, Case{27'640, "27.6µs"},
                        Case{999'499, "999µs"}, Case{1'200'000, "1.20ms"}, Case{61'000'000'000, "61.0s"}}) {
    EXPECT_EQ(format_duration(c.nanos), c.text) << c.nanos;
  }
}

TEST(ConsoleOutput, NothingIsPrintedWithoutDebug) {
  std::ostringstream out;
  TelemetryOptions options;
  options.console = &out;
  options.env = [](std::string_view) { return std::optional<std::string>(); };
  // With the default config debug is off, and the same span life prints nothing.
  auto telemetry = build_telemetry(TelemetryConfig{}, options);
  ASSERT_TRUE(telemetry.has_value());
  play_nested_span(*telemetry->subscriber);
  EXPECT_EQ(out.str(), "");
}

// With --debug the core reports the whole life of a span to the printer, not only its close.
TEST(ConsoleOutput, DebugShowsTheLifeOfSpansRecordedThroughTheCore) {
  std::ostringstream out;
  TelemetryConfig config;
  config.debug = true;
  TelemetryOptions options;
  options.console = &out;
  options.env = [](std::string_view name) -> std::optional<std::string> {
    return name == "NO_COLOR" ? std::optional<std::string>("1") : std::nullopt;
  };
  auto telemetry = build_telemetry(config, options);
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  // The subscriber is cleared again after the block, so spans made later reach no printer writing
  // to out.
  tracing::set_global_subscriber(telemetry->subscriber);
  {
    auto span = tracing::span("fs:read", {{"ino", std::uint64_t{2}}, {"error", tracing::empty}});
    auto entered = span.enter();
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "read done", {{"bytes", 10}});
    // Recorded while entered, error=5 shows on the exit and close lines but not on the earlier
    // ones.
    span.record("error", 5);
  }
  tracing::set_global_subscriber(nullptr);

  auto lines = lines_of(out.str());
  for (auto& line : lines) line = line.substr(28);  // after the wall-clock timestamp
  ASSERT_EQ(lines.size(), 5u) << out.str();
  EXPECT_EQ(lines[0], " INFO fs:read{ino=2}: new");
  EXPECT_EQ(lines[1], " INFO fs:read{ino=2}: enter");
  EXPECT_EQ(lines[2], " INFO fs:read{ino=2}: vorn_fuse: read done bytes=10");
  EXPECT_EQ(lines[3], " INFO fs:read{ino=2 error=5}: exit");
  // Only the prefix is checked, since the busy time comes from the real clock.
  EXPECT_TRUE(lines[4].starts_with(" INFO fs:read{ino=2 error=5}: close time.busy=")) << lines[4];
}

}  // namespace
}  // namespace vorn::telemetry
