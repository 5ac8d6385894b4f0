/*
 * Implements the route names, case-insensitive header lookup, the Gate and the Fault factory
 * functions. A Gate has a server side and a test side: the server calls arrive() with a callback
 * that resumes its request, and test threads call wait_arrived() and open(). One mutex guards the
 * open flag, the arrival count and the queued callbacks, and a condition variable wakes test
 * threads on each arrival. Each factory sets one field on a default Fault; tests combine effects
 * by setting further fields afterwards, such as apply or hold_before_body.
 */
#include "emulator/fault.hpp"

#include <strings.h>

namespace vorn::emulator {

// The switch has no default, so the return after it covers a value outside the listed enumerators,
// such as one cast from an integer.
std::string_view route_kind_name(RouteKind kind) {
  switch (kind) {
    case RouteKind::get_subtree: return "get_subtree";
    case RouteKind::get_signed_url: return "get_signed_url";
    case RouteKind::blob_get: return "blob_get";
    case RouteKind::start_upload: return "start_upload";
    case RouteKind::part_put: return "part_put";
    case RouteKind::end_upload: return "end_upload";
    case RouteKind::graphql: return "graphql";
    case RouteKind::other: return "other";
  }
  return "other";
}

// Comparing lengths first lets strncasecmp over name.size() compare whole names, with ASCII case
// folding. The first match wins. An absent header and an empty value both give an empty view,
// which is why has_header exists separately.
std::string_view find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return {};
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return true;
  }
  return false;
}

// The callbacks are swapped out under the lock and run after it is released, on the opening
// thread. Because open_ is set in the same locked step, any later arrive() sees the gate open and
// never queues a callback.
void Gate::open() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    waiters.swap(waiters_);
  }
  for (auto& resume : waiters) resume();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Gate::arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

// The predicate form survives spurious wakeups and returns at once if `count` arrivals have
// already happened.
bool Gate::wait_arrived(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrivals_.wait_for(lock, limit, [&] { return arrived_ >= count; });
}

// An arrival is counted whether or not the gate is open. When it is already open, `resume` is
// dropped and the caller carries on by itself on the true result. The notify comes after the lock
// is released.
bool Gate::arrive(std::function<void()> resume) {
  bool was_open = false;
  {
    std::lock_guard lock(mutex_);
    ++arrived_;
    was_open = open_;
    if (!open_) waiters_.push_back(std::move(resume));
  }
  arrivals_.notify_all();
  return was_open;
}

Fault Fault::status(unsigned status, std::string body, std::vector<Header> headers) {
  Fault f;
  f.response = ScriptedResponse{status, std::move(body), std::move(headers)};
  return f;
}

Fault Fault::drop_connection() {
  Fault f;
  f.drop = true;
  return f;
}

Fault Fault::stall(std::shared_ptr<Gate> gate) {
  Fault f;
  f.gate = std::move(gate);
  return f;
}

Fault Fault::stall_answer(std::shared_ptr<Gate> gate) {
  Fault f;
  f.answer_gate = std::move(gate);
  return f;
}

Fault Fault::blob(BodyShape shape, std::uint64_t amount) {
  Fault f;
  f.body_shape = shape;
  f.amount = amount;
  return f;
}

Fault Fault::no_etag() {
  Fault f;
  f.omit_etag = true;
  return f;
}

Fault Fault::closing_after_answer() {
  Fault f;
  f.close_after_answer = true;
  return f;
}

}  // namespace vorn::emulator
