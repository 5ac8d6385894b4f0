// Datadog propagation headers: the services we call are traced by Datadog, so every request
// to them names our current span, and their traces join ours. Values are taken afresh at each
// call from the span current on the calling thread or task.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.hpp"
#include "tracing/record.hpp"

namespace vorn::datadog_trace {

inline constexpr std::string_view kTraceIdHeader = "x-datadog-trace-id";
inline constexpr std::string_view kParentIdHeader = "x-datadog-parent-id";
inline constexpr std::string_view kSamplingPriorityHeader = "x-datadog-sampling-priority";

struct DatadogTraceContext {
  std::string trace_id;                // low 64 bits of the trace id, in decimal
  std::string parent_id;               // the span id, in decimal
  std::string_view sampling_priority;  // "1" when sampled, else "0"

  // The three headers, always in this order.
  std::array<std::pair<std::string_view, std::string_view>, 3> headers() const {
    return {{{kTraceIdHeader, trace_id}, {kParentIdHeader, parent_id}, {kSamplingPriorityHeader, sampling_priority}}};
  }
};

// Nothing when there is no context, or its trace id, its low 64 bits or its span id is zero.
std::optional<DatadogTraceContext> datadog_trace_context_of(const std::optional<tracing::SpanContext>& context);
// From the current span; nothing without telemetry or without a current span.
std::optional<DatadogTraceContext> datadog_trace_context();

// The request with the three headers appended after its own, or unchanged without a context.
http::Request with_datadog_headers(http::Request request);

namespace detail {
// Stops the program: a header value that is not one is a broken invariant, never input.
void require_header_value(std::string_view value, std::string_view message);

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace detail

// Sets the three headers in `headers`, each replacing whatever the map held under that name;
// leaves the map alone without a context. Works for header containers with set(name, value)
// (Beast's fields, which compare names without case) and for std::map/std::multimap of text.
template <class HeaderMap>
void insert_datadog_headers(HeaderMap& headers) {
  auto context = datadog_trace_context();
  if (!context) return;
  detail::require_header_value(context->trace_id, "datadog trace id must be a valid header value");
  detail::require_header_value(context->parent_id, "datadog parent id must be a valid header value");
  for (const auto& [name, value] : context->headers()) {
    if constexpr (requires { headers.set(name, value); }) {
      headers.set(name, value);
    } else {
      for (auto it = headers.begin(); it != headers.end();) {
        it = detail::iequals(it->first, name) ? headers.erase(it) : std::next(it);
      }
      headers.emplace(std::string(name), std::string(value));
    }
  }
}

}  // namespace vorn::datadog_trace
