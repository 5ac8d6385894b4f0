/*
 * Tests the Datadog propagation helpers. datadog_trace_context_of turns a span context into three
 * decimal or flag strings: the low 64 bits of the trace id, the span id as parent id, and the
 * sampling priority. It yields none when there is no usable context. with_datadog_headers and
 * insert_datadog_headers add those values only while a span is current, on a Request, a multimap
 * or Beast fields, replacing earlier values. An end-to-end test checks that requests sent through
 * HttpClient to the emulator carry the headers of the span current at send time.
 */
#include "datadog_trace/datadog_headers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>
#include <map>
#include <thread>
#include <vector>

#include "emulator/emulator.hpp"
#include "http/client.hpp"
#include "tracing/capture.hpp"
#include "tracing/spawn.hpp"

namespace vorn::datadog_trace {
namespace {

// This expects exactly 32 hex digits and parses them two at a time into the 16 bytes of the id,
// high byte first.
tracing::TraceId trace_id_from_hex(std::string_view hex) {
  tracing::TraceId id{};
  for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return id;
}

struct ContextCase {
  std::string name;
  std::optional<tracing::SpanContext> context;
  // The expected strings are compared in this order against the derived context's fields.
  std::optional<std::vector<std::string>> values;  // trace id, parent id, sampling priority
};

class DatadogContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(DatadogContextTest, DerivesTheThreeValues) {
  auto ctx = datadog_trace_context_of(GetParam().context);
  ASSERT_EQ(ctx.has_value(), GetParam().values.has_value());
  if (!ctx) return;
  std::vector<std::string> got{ctx->trace_id, ctx->parent_id, std::string(ctx->sampling_priority)};
  EXPECT_EQ(got, *GetParam().values);
}

tracing::SpanContext context(std::string_view trace_hex, tracing::SpanId span, bool sampled) {
  return tracing::SpanContext{trace_id_from_hex(trace_hex), span, sampled};
}

// Worked values: a trace id ending in 01 with span 1 unsampled gives "1", "1", "0". All-f ids give
// 2^64-1 for both. Only the low 8 bytes of the trace id are printed. The three cases expecting
// nullopt cover a zero low half, a zero trace id and a zero span id.
INSTANTIATE_TEST_SUITE_P(
    Contexts, DatadogContextTest,
    ::testing::Values(
        ContextCase{"no_current_span", std::nullopt, std::nullopt},
        ContextCase{"only_the_low_half_of_the_trace_id_counts",
                    context("0af7651916cd43dd8448eb211c80319c", 0x00f067aa0ba902b7, true),
                    std::vector<std::string>{"9532127138774266268", "67667974448284343", "1"}},
        ContextCase{"unsampled_still_sends_ids", context("00000000000000000000000000000001", 1, false),
                    std::vector<std::string>{"1", "1", "0"}},
        ContextCase{"largest_ids", context("ffffffffffffffffffffffffffffffff", ~std::uint64_t{0}, true),
                    std::vector<std::string>{"18446744073709551615", "18446744073709551615", "1"}},
        ContextCase{"zero_low_half_with_high_bits", context("ffffffffffffffff0000000000000000", 5, true),
                    std::nullopt},
        ContextCase{"zero_trace_id", context("00000000000000000000000000000000", 5, true), std::nullopt},
        ContextCase{"zero_span_id", context("00000000000000000000000000000007", 0, true), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// With a span entered on this thread the current context is real; without one there is none.
class CurrentSpanTest : public ::testing::Test {
 protected:
  // As a member, the installed sink stays in place for the whole test. This is what lets the spans
  // in these tests carry a context.
  tracing::CaptureSink::Installed sink = tracing::CaptureSink::install();
};

TEST_F(CurrentSpanTest, RequestFormAppendsAfterExistingHeadersOnlyUnderASpan) {
  http::Request plain(http::Method::Post, "http://127.0.0.1/fuse/get-subtree");
  plain.add_header("authorization", "x");
  // With no span entered, the request's headers come back unchanged.
  EXPECT_EQ(with_datadog_headers(plain).headers, plain.headers);

  auto span = tracing::span("network:plinth.get_subtree.send");
  // The enter guard keeps the span current until the end of the test.
  auto entered = span.enter();
  auto ctx = span.context();
  ASSERT_TRUE(ctx.has_value());
  auto expected = datadog_trace_context_of(ctx);
  ASSERT_TRUE(expected.has_value());
  auto request = with_datadog_headers(plain);
  std::vector<std::pair<std::string, std::string>> headers = {{"authorization", "x"},
                                                              {"x-datadog-trace-id", expected->trace_id},
                                                              {"x-datadog-parent-id", expected->parent_id},
                                                              {"x-datadog-sampling-priority", "1"}};
  // The three headers are appended after the existing authorization header, in trace, parent,
  // priority order.
  EXPECT_EQ(request.headers, headers);
}

TEST_F(CurrentSpanTest, MapFormReplacesEarlierValuesWhateverTheirCase) {
  std::multimap<std::string, std::string> untouched{{"x-datadog-trace-id", "old"}};
  insert_datadog_headers(untouched);
  EXPECT_EQ(untouched.size(), 1u) << "no span current: nothing inserted or removed";

  auto span = tracing::span("network:subscription.connect");
  auto entered = span.enter();
  auto expected = datadog_trace_context_of(span.context());
  ASSERT_TRUE(expected.has_value());

  std::multimap<std::string, std::string> headers{
      {"x-datadog-trace-id", "old"}, {"X-Datadog-Trace-Id", "older"}, {"sec-websocket-protocol", "graphql-transport-ws"}};
  // Both spellings of the trace-id key are removed before the new values are inserted. Unrelated
  // headers stay.
  insert_datadog_headers(headers);
  std::multimap<std::string, std::string> want{{"x-datadog-trace-id", expected->trace_id},
                                               {"x-datadog-parent-id", expected->parent_id},
                                               {"x-datadog-sampling-priority", "1"},
                                               {"sec-websocket-protocol", "graphql-transport-ws"}};
  EXPECT_EQ(headers, want);

  // The WebSocket upgrade's header container.
  boost::beast::http::fields fields;
  fields.insert("X-Datadog-Trace-Id", "old");
  // Beast compares field names without regard to case, so these two inserts make two entries under
  // one name.
  fields.insert("x-datadog-trace-id", "older");
  insert_datadog_headers(fields);
  // A count of one shows both old entries were replaced by a single new one.
  EXPECT_EQ(fields.count("x-datadog-trace-id"), 1u);
  EXPECT_EQ(fields["x-datadog-trace-id"], expected->trace_id);
  EXPECT_EQ(fields["x-datadog-sampling-priority"], "1");
}

TEST(NoTelemetry, NoSubscriberMeansNoHeaders) {
  // Clearing the global subscriber means the span entered below has no context, so no headers are
  // added.
  tracing::set_global_subscriber(nullptr);
  auto span = tracing::span("network:plinth.get_subtree.send");
  auto entered = span.enter();
  EXPECT_FALSE(datadog_trace_context().has_value());
  http::Request request(http::Method::Get, "http://127.0.0.1/");
  EXPECT_TRUE(with_datadog_headers(request).headers.empty());
}

// A request to the emulator carries the span that was current when it was built and sent,
// on whichever runtime thread the task ran.
TEST_F(CurrentSpanTest, EmulatorReceivesTheHeadersOfTheSpanCurrentAtSend) {
  std::string error;
  auto emulator = emulator::Emulator::start({}, &error);
  ASSERT_NE(emulator, nullptr) << error;
  boost::asio::io_context io;
  // The guard keeps both io.run() threads alive between and after the sends, until it is reset
  // below.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  http::HttpClient client(io.get_executor());

  auto send = [&](bool under_span) -> boost::asio::awaitable<std::optional<tracing::SpanContext>> {
    // An empty Span entered here gives no context, producing the request that must carry no
    // headers.
    auto span = under_span ? tracing::span("network:plinth.get_subtree.send") : tracing::Span{};
    auto entered = span.enter();
    auto response = co_await client.send(
        with_datadog_headers(http::Request(http::Method::Post, emulator->base_url() + "/fuse/get-subtree")));
    if (response) (void)co_await response->read_all();
    // The context is captured inside the coroutine, so it is the span that was current when the
    // request was built and sent.
    co_return span.context();
  };
  // The span-bearing send is run first, so the emulator's first recorded request is the one
  // expected to carry the headers.
  auto with_span = tracing::run_blocking(io.get_executor(), send(true));
  auto without_span = tracing::run_blocking(io.get_executor(), send(false));
  // Resetting the guard lets io.run() return on both threads, so they can be joined.
  work.reset();
  for (auto& t : threads) t.join();

  ASSERT_TRUE(with_span.has_value());
  EXPECT_FALSE(without_span.has_value());
  auto expected = datadog_trace_context_of(with_span);
  ASSERT_TRUE(expected.has_value());
  auto requests = emulator->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-datadog-trace-id"), expected->trace_id);
  EXPECT_EQ(requests[0].header("x-datadog-parent-id"), expected->parent_id);
  EXPECT_EQ(requests[0].header("x-datadog-sampling-priority"), "1");
  for (auto name : {"x-datadog-trace-id", "x-datadog-parent-id", "x-datadog-sampling-priority"}) {
    EXPECT_FALSE(requests[1].has(name)) << name;
  }
}

}  // namespace
}  // namespace vorn::datadog_trace
