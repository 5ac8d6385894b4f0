/*
 * Gives each level its upper-case display name.
 */
#include "tracing/record.hpp"

namespace vorn::tracing {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // A value outside the five enumerators reads as INFO.
  return "INFO";
}

}  // namespace vorn::tracing
