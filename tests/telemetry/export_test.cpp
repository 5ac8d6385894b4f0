// End to end through a loopback OTLP/gRPC collector: what the subscriber is handed arrives
// there as the collector sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "telemetry/fake_collector.hpp"
#include "telemetry/otlp_grpc_exporter.hpp"
#include "telemetry/otlp_reader.hpp"
#include "telemetry/telemetry.hpp"
#include "tracing/dispatch.hpp"
#include "tracing/span.hpp"

namespace vorn::telemetry {
namespace {

using testing::DecodedResourceSpans;
using testing::DecodedSpan;
using testing::FakeCollector;
using testing::span_id_bytes;
using tracing::FieldValue;

// Builds an EnvLookup over a fixed map, so each test decides exactly which variables exist and
// nothing from the real process environment leaks in. The lambda owns the moved map, so the lookup
// stays valid after the caller's map is gone. A name missing from the map gives nullopt, not an
// empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Decodes every recorded call, in arrival order, into its ResourceSpans. A call that used some
// other method is a non-fatal EXPECT failure, so decoding still goes on. One call may add several
// ResourceSpans to the result.
std::vector<DecodedResourceSpans> received(const FakeCollector& collector) {
  std::vector<DecodedResourceSpans> out;
  for (const auto& call : collector.calls()) {
    EXPECT_EQ(call.method, kOtlpTraceExportMethod);
    for (auto& rs : testing::decode_export_request(call.body)) out.push_back(std::move(rs));
  }
  return out;
}

// Flattens the spans of every scope of every received batch into one list, which drops which call
// or scope each span came in; tests that check batching read collector.calls() instead.
std::vector<DecodedSpan> received_spans(const FakeCollector& collector) {
  std::vector<DecodedSpan> out;
  for (const auto& rs : received(collector)) {
    for (const auto& scope : rs.scopes) out.insert(out.end(), scope.spans.begin(), scope.spans.end());
  }
  return out;
}

// Returns the first span with that name, or throws so that a missing span fails the test instead
// of dereferencing end(). The reference points into the caller's vector, so that vector must
// outlive its use.
const DecodedSpan& by_name(const std::vector<DecodedSpan>& spans, std::string_view name) {
  auto it = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.name == name; });
  if (it == spans.end()) throw std::runtime_error("no span " + std::string(name));
  return *it;
}

// Each test gets its own FakeCollector on a fresh loopback port and a string stream standing in
// for the console; options() and config() point the telemetry build at both.
class ExportTest : public ::testing::Test {
 protected:
  // The env map defaults to empty, so without arguments every variable lookup misses.
  TelemetryOptions options(std::map<std::string, std::string> env = {}) {
    TelemetryOptions o;
    o.env = env_of(std::move(env));
    o.console = &console;
    o.batch.schedule_delay = std::chrono::hours(1);  // only full batches, flush and shutdown export
    return o;
  }
  TelemetryConfig config() {
    TelemetryConfig c;
    // Exports go to this test's own collector, at the endpoint string FakeCollector reports.
    c.otlp_endpoint = collector.endpoint();
    // The resource test expects this number back as the string "4812" under the workspace
    // attribute.
    c.workspace_id = 4812;
    return c;
  }

  FakeCollector collector;
  std::ostringstream console;
};

// All spans built here share one trace id (only its last byte is set), so parent links can be
// compared within a single trace. A parent of 0 means a root: it is exported with an empty
// parent_span_id. The origin fields come back as code.filepath, code.lineno, thread.id and
// thread.name, and busy/idle as busy_ns and idle_ns.
tracing::SpanRecord record(std::string name, tracing::SpanId id, tracing::SpanId parent) {
  tracing::SpanRecord s;
  s.name = std::move(name);
  s.target = "vorn_fuse";
  s.context.trace_id[15] = 0x42;
  s.context.span_id = id;
  s.parent = parent;
  s.start = 100;
  s.end = 200;
  s.origin = {"src/fs/read.cpp", 12, 77, "fuse-worker-0"};
  s.busy_ns = 60;
  s.idle_ns = 40;
  return s;
}

TEST_F(ExportTest, SpansArriveWithParentLinksFieldsEventsAndBridgeAttributes) {
  auto telemetry = build_telemetry(config(), options());
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  auto& sink = *telemetry->subscriber;

  // Span 2 is the child of span 1. It is closed first below, as a nested span would close, and its
  // link to the outer span must still survive export.
  auto inner = record("network:plinth.get_subtree", 2, 1);
  // The monostate "error" field is missing from expected_attributes, so a field with no value is
  // left out of the export.
  inner.fields = {{"path", std::string("/data")}, {"attempt", std::int64_t{1}}, {"error", std::monostate{}}};
  tracing::EventRecord warn;
  warn.level = tracing::Level::Warn;
  warn.target = "vorn_fuse";
  warn.message = "retrying subtree listing";
  warn.fields = {{"http.status_code", std::int64_t{503}}};
  warn.time = 150;
  // The event's parent is the inner span's id, and the event is attached to that span's record.
  warn.parent = 2;
  inner.events = {warn};
  auto outer = record("fs:lookup_node", 1, 0);
  // "parent" here is an ordinary field that only happens to share the name; the link to the parent
  // span is set by the third argument of record.
  outer.fields = {{"parent", std::uint64_t{1}}, {"name", std::string("data")}};
  sink.on_close(inner);
  sink.on_close(outer);
  // The schedule delay is an hour and two spans cannot fill a batch, so only this flush gets them
  // to the collector.
  ASSERT_TRUE(telemetry->provider->force_flush().has_value());

  auto spans = received_spans(collector);
  ASSERT_EQ(spans.size(), 2u);
  const auto& lookup = by_name(spans, "fs:lookup_node");
  const auto& listing = by_name(spans, "network:plinth.get_subtree");
  EXPECT_TRUE(lookup.parent_span_id.empty());
  EXPECT_EQ(listing.parent_span_id, lookup.span_id);
  EXPECT_EQ(listing.span_id, span_id_bytes(2));
  EXPECT_EQ(listing.trace_id, lookup.trace_id);
  EXPECT_EQ(listing.start, 100u);
  EXPECT_EQ(listing.end, 200u);
  // 1 is the OTLP internal span kind.
  EXPECT_EQ(listing.kind, 1u);

  // The span's own fields come first, then the attributes taken from its origin and timing.
  // thread.name appears here because the origin's thread name is not empty.
  const std::map<std::string, FieldValue> expected_attributes = {
      {"path", std::string("/data")},     {"attempt", std::int64_t{1}},
      {"code.filepath", std::string("src/fs/read.cpp")}, {"code.lineno", std::int64_t{12}},
      {"thread.id", std::int64_t{77}},    {"thread.name", std::string("fuse-worker-0")},
      {"busy_ns", std::int64_t{60}},      {"idle_ns", std::int64_t{40}}};
  EXPECT_EQ(listing.attributes, expected_attributes);

  ASSERT_EQ(listing.events.size(), 1u);
  EXPECT_EQ(listing.events[0].name, "retrying subtree listing");
  EXPECT_EQ(listing.events[0].time, 150u);
  // The message becomes the event's name, and the level (upper-cased) and target are added as
  // attributes next to the event's own fields.
  const std::map<std::string, FieldValue> expected_event = {{"http.status_code", std::int64_t{503}},
                                                            {"level", std::string("WARN")},
                                                            {"target", std::string("vorn_fuse")}};
  EXPECT_EQ(listing.events[0].attributes, expected_event);
}

// A pod_id of nullopt must leave the pod attribute out entirely; pod_attribute is the string form
// the case expects to see exported.
struct ResourceCase {
  std::string name;
  std::optional<std::uint64_t> pod_id;
  std::string service_name;
  std::optional<std::string> pod_attribute;
};

class ExportedResourceTest : public ExportTest, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(ExportedResourceTest, CarriesTheProgramResourceUnderTheFixedScope) {
  auto c = config();
  c.pod_id = GetParam().pod_id;
  c.service_name = GetParam().service_name;
  // OTEL_SERVICE_NAME is set to something else, yet service.name must equal the configured name,
  // so the config's value wins over that variable.
  auto telemetry = build_telemetry(c, options({{"OTEL_SERVICE_NAME", "ignored"}}));
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  telemetry->subscriber->on_close(record("fs:get_node", 1, 0));
  ASSERT_TRUE(telemetry->provider->force_flush().has_value());

  auto batches = received(collector);
  ASSERT_EQ(batches.size(), 1u);
  const auto& resource = batches[0].resource;
  EXPECT_EQ(resource.at("service.name"), FieldValue(GetParam().service_name));
  EXPECT_EQ(resource.at("zarnik.workspace_id"), FieldValue(std::string("4812")));
  EXPECT_EQ(resource.at("os.type"), FieldValue(std::string("linux")));
  if (GetParam().pod_attribute) {
    EXPECT_EQ(resource.at("zarnik.pod_id"), FieldValue(*GetParam().pod_attribute));
  } else {
    EXPECT_FALSE(resource.contains("zarnik.pod_id"));
  }
  // However the resource is set, the spans arrive under exactly one scope with a fixed name.
  ASSERT_EQ(batches[0].scopes.size(), 1u);
  EXPECT_EQ(batches[0].scopes[0].scope_name, "vorn-fuse");
}

// The lambda turns each case's name into the test name suffix, so the names must stay valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ExportedResourceTest,
                         ::testing::Values(ResourceCase{"no_pod_default_service", std::nullopt, "vorn-fuse", std::nullopt},
                                           ResourceCase{"pod_and_dd_service", 7, "billing", "7"}),
                         [](const auto& info) { return info.param.name; });

struct FilterCase {
  std::string name;
  // nullopt leaves the filter variable unset rather than setting it to an empty value.
  std::optional<std::string> log_variable;
  bool debug_passes;
};

class FilterInFrontTest : public ExportTest, public ::testing::WithParamInterface<FilterCase> {};

// The filter stands in front of both outputs: a debug event is exported and printed together or not at all.
TEST_P(FilterInFrontTest, DebugEventsFollowTheLogVariable) {
  // NO_COLOR is the common switch for uncolored output, which keeps the console text searchable by
  // plain substring.
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  if (GetParam().log_variable) env[std::string(kLogFilterVariable)] = *GetParam().log_variable;
  auto c = config();
  // The "unset" case has debug set to true and still expects debug events to be filtered out, so
  // the config flag alone does not open the debug level.
  c.debug = true;
  auto telemetry = build_telemetry(c, options(env));
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  auto& sink = *telemetry->subscriber;

  EXPECT_EQ(sink.enabled("vorn_fuse", tracing::Level::Debug), GetParam().debug_passes);
  auto span = record("fs:read", 1, 0);
  tracing::EventRecord debug;
  debug.level = tracing::Level::Debug;
  debug.target = "vorn_fuse";
  debug.message = "cache hit";
  debug.parent = 1;
  // The event both rides inside the span's record, which is the export path, and is sent live
  // through on_event, which reaches the console. This lets one filter decision be checked on both
  // outputs.
  span.events = {debug};
  sink.on_new_span(span);
  sink.on_event(debug);
  sink.on_close(span);
  ASSERT_TRUE(telemetry->provider->force_flush().has_value());

  auto spans = received_spans(collector);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].events.size(), GetParam().debug_passes ? 1u : 0u);
  EXPECT_EQ(console.str().find("cache hit") != std::string::npos, GetParam().debug_passes) << console.str();
  EXPECT_NE(console.str().find("fs:read"), std::string::npos) << "info spans pass either way";
}

// In the third case the valid "debug" is also thrown away: a single invalid directive makes the
// whole variable fall back to info.
INSTANTIATE_TEST_SUITE_P(Variable, FilterInFrontTest,
                         ::testing::Values(FilterCase{"unset", std::nullopt, false}, FilterCase{"debug", "debug", true},
                                           FilterCase{"bad_directive_gives_info", "debug,vorn_fuse=chatty", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ExportTest, EverythingRecordedBeforeShutdownArrivesInBatchesOf512) {
  auto telemetry = build_telemetry(config(), options());
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  // With batches of at most 512, 1100 spans leave two full batches queued and 76 spans over, which
  // only the shutdown can send, since the delay is an hour.
  for (tracing::SpanId id = 1; id <= 1100; ++id) telemetry->subscriber->on_close(record("fs:read", id, 0));
  std::ostringstream err;
  shutdown_telemetry(telemetry->provider, err);
  EXPECT_EQ(err.str(), "");

  std::vector<std::string> ids;
  for (const auto& call : collector.calls()) {
    auto batch = testing::decode_export_request(call.body);
    // Each call must carry one ResourceSpans with its spans in the first scope.
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_LE(batch[0].scopes.at(0).spans.size(), 512u);
    for (const auto& s : batch[0].scopes.at(0).spans) ids.push_back(s.span_id);
  }
  ASSERT_EQ(ids.size(), 1100u);
  // Sorting places any repeated id next to its twin, where adjacent_find finds it. Together with
  // the count of 1100, this means every span was exported exactly once.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a span was exported twice";
}

// A collector that takes each call and never answers: the spans left at shutdown get one export
// time-out in all, and the batches after the call it holds never go out.
TEST_F(ExportTest, ShutdownSendsNothingMoreOnceACollectorThatNeverAnswersHasHadItsTimeout) {
  // This must happen before any export, so that the first batch is already held.
  collector.never_answer();
  auto o = options();
  // With batches of 2, six spans make three batches; while the first one hangs, the later ones
  // cannot go out.
  o.batch.max_export_batch_size = 2;
  // Long enough that the first batch's own time-out cannot run out before the shutdown starts,
  // even on a loaded machine (it would let the second batch out): the shutdown waits this long.
  o.batch.export_timeout = std::chrono::seconds(2);
  auto telemetry = build_telemetry(config(), o);
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error();
  for (tracing::SpanId id = 1; id <= 6; ++id) telemetry->subscriber->on_close(record("fs:read", id, 0));
  std::ostringstream err;
  shutdown_telemetry(telemetry->provider, err);
  EXPECT_EQ(err.str(), "");
  // Zero calls is also accepted, because the first batch may not have reached the collector before
  // the shutdown gave up.
  EXPECT_LE(collector.calls().size(), 1u) << "each batch waited for its own time-out";
}

TEST_F(ExportTest, ShutdownReportsOnlyItsOwnFailure) {
  std::ostringstream err;
  // A null provider is a no-op that prints nothing.
  shutdown_telemetry(nullptr, err);
  EXPECT_EQ(err.str(), "");

  auto telemetry = build_telemetry(config(), options());
  ASSERT_TRUE(telemetry.has_value());
  shutdown_telemetry(telemetry->provider, err);
  EXPECT_EQ(err.str(), "");
  shutdown_telemetry(telemetry->provider, err);
  // Only the second shutdown of the same provider reports, and it does so as exactly one line on
  // the given stream.
  EXPECT_EQ(err.str(), "failed to shut down OpenTelemetry tracer provider: span processor already shut down\n");
}

TEST_F(ExportTest, UnreachableCollectorFailsTheFlushButNotTheShutdown) {
  // The collector is only started to get a port number; deleting it shuts that server down, so the
  // endpoint points at a port no one listens on.
  FakeCollector* gone = new FakeCollector();
  auto c = config();
  c.otlp_endpoint = gone->endpoint();
  delete gone;  // the port is now closed
  auto telemetry = build_telemetry(c, options());
  ASSERT_TRUE(telemetry.has_value());
  telemetry->subscriber->on_close(record("fs:read", 1, 0));
  // The flush reports the export failure to its caller, while the shutdown afterwards, with the
  // failed span no longer queued, writes nothing to err.
  auto flushed = telemetry->provider->force_flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_NE(flushed.error().find("OTLP export failed"), std::string::npos) << flushed.error();
  std::ostringstream err;
  shutdown_telemetry(telemetry->provider, err);
  EXPECT_EQ(err.str(), "");
}

// Through the tracing core: init_telemetry installs the subscriber process-wide.
class InstalledTelemetryTest : public ExportTest {
 protected:
  // Clears the process-wide subscriber that init_telemetry installed, so later tests start without
  // it.
  void TearDown() override { tracing::set_global_subscriber(nullptr); }
};

TEST_F(InstalledTelemetryTest, RecordedSpansNestAndCarryTheirEvents) {
  auto provider = init_telemetry(config(), options());
  ASSERT_TRUE(provider.has_value()) << provider.error();
  {
    // ino is given as an unsigned 5; it fits in a signed 64-bit value and comes back as int64.
    auto outer = tracing::span("fs:read", {{"ino", std::uint64_t{5}}});
    auto entered_outer = outer.enter();
    auto inner = tracing::span("network:blob.download_part", {{"attempt", std::int64_t{2}}});
    auto entered_inner = inner.enter();
    // The event is emitted while the inner span is entered, so it attaches to the inner span, and
    // the outer span ends up with no events.
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "part downloaded", {{"bytes", std::int64_t{10}}});
  }
  std::ostringstream err;
  // No flush comes first here: the shutdown alone must send both spans, which were closed when the
  // block ended.
  shutdown_telemetry(*provider, err);
  EXPECT_EQ(err.str(), "");

  auto spans = received_spans(collector);
  ASSERT_EQ(spans.size(), 2u);
  const auto& read = by_name(spans, "fs:read");
  const auto& part = by_name(spans, "network:blob.download_part");
  EXPECT_EQ(part.parent_span_id, read.span_id);
  EXPECT_EQ(part.trace_id, read.trace_id);
  EXPECT_EQ(read.attributes.at("ino"), FieldValue(std::int64_t{5}));
  EXPECT_TRUE(part.attributes.contains("code.filepath"));
  EXPECT_TRUE(part.attributes.contains("thread.id"));
  ASSERT_EQ(part.events.size(), 1u);
  EXPECT_EQ(part.events[0].name, "part downloaded");
  EXPECT_TRUE(read.events.empty());
}

TEST_F(InstalledTelemetryTest, AnEndpointThatIsNotAUriInstallsNothing) {
  auto c = config();
  c.otlp_endpoint = "not a uri";
  auto provider = init_telemetry(c, options());
  ASSERT_FALSE(provider.has_value());
  // The URI parser's own message is passed through as the error text.
  EXPECT_EQ(provider.error(), "invalid URI not a uri. Reason invalid uri character");
  // A failed init leaves no global subscriber behind.
  EXPECT_EQ(tracing::global_subscriber(), nullptr);
}

}  // namespace
}  // namespace vorn::telemetry
