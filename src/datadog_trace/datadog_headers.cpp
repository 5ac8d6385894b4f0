/*
 * Turns a span context into Datadog propagation values and adds them to outgoing requests.
 * datadog_trace_context takes the current span and passes it to datadog_trace_context_of, which
 * writes both ids in decimal; with_datadog_headers appends the three headers, and
 * require_header_value aborts on a value with disallowed bytes.
 */
#include "datadog_trace/datadog_headers.hpp"

#include <cstdio>
#include <cstdlib>

#include "tracing/span.hpp"

namespace vorn::datadog_trace {
namespace {

// Reads bytes 8 to 15 as a big-endian number: a last byte of 0x01 with the rest zero gives 1.
std::uint64_t low_64_bits(const tracing::TraceId& id) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i < 16; ++i) v = (v << 8) | id[i];
  return v;
}

}  // namespace

std::optional<DatadogTraceContext> datadog_trace_context_of(const std::optional<tracing::SpanContext>& context) {
  if (!context || context->span_id == 0) return std::nullopt;
  // A zero low half also covers an all-zero trace id.
  std::uint64_t trace_low = low_64_bits(context->trace_id);
  if (trace_low == 0) return std::nullopt;
  return DatadogTraceContext{std::to_string(trace_low), std::to_string(context->span_id),
                             context->sampled ? "1" : "0"};
}

std::optional<DatadogTraceContext> datadog_trace_context() {
  return datadog_trace_context_of(tracing::current_span_context());
}

http::Request with_datadog_headers(http::Request request) {
  if (auto context = datadog_trace_context()) {
    for (const auto& [name, value] : context->headers()) request.add_header(std::string(name), std::string(value));
  }
  return request;
}

void detail::require_header_value(std::string_view value, std::string_view message) {
  bool valid = std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Tab and printable bytes pass, as do bytes from 0x80 up; other control bytes and DEL fail.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
  if (!valid) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
  }
}

}  // namespace vorn::datadog_trace
