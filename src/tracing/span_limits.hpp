// How much one span keeps: the OpenTelemetry SDK's default span limits. A span that lives as
// long as the process (the change consumer's, a subscription session's) records an event per
// remote change; without a bound it would hold every one of them until it ends.
#pragma once

#include <cstddef>

namespace vorn::tracing {

// Events beyond these are dropped and counted on the span's record; an attribute is a field
// with a value (a field declared empty counts once it is given one). Links are not recorded
// at all, so their limit cannot be reached.
inline constexpr std::size_t kMaxEventsPerSpan = 128;
inline constexpr std::size_t kMaxAttributesPerSpan = 128;

}  // namespace vorn::tracing
