/*
 * Turns an exception that escaped a detached task into an error event, using its message, or a
 * fixed text when it is no std::exception.
 */
#include "tracing/spawn.hpp"

namespace vorn::tracing::detail {

void report_task_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    event(Level::Error, kDefaultTarget, "task ended with an exception", {{"error", e.what()}});
  } catch (...) {
    event(Level::Error, kDefaultTarget, "task ended with an exception", {{"error", "unknown exception"}});
  }
}

}  // namespace vorn::tracing::detail
