/*
 * Records what the tracing core reports into vectors under one mutex, so spans closed on other
 * threads can be read while a test runs. Every hook and query takes that lock, and the queries
 * return copies, so a caller never holds references into the vectors. install swaps the sink in as
 * the global subscriber and returns a guard that puts the earlier one back.
 */
#include "tracing/capture.hpp"

#include <algorithm>
#include <iterator>

#include "tracing/dispatch.hpp"

namespace vorn::tracing {

CaptureSink::Installed CaptureSink::install(Level min_level) {
  auto sink = std::make_shared<CaptureSink>(min_level);
  // Read before the swap, so the guard can restore whatever was installed before, including
  // nullptr.
  auto replaced = global_subscriber();
  set_global_subscriber(sink);
  return Installed(std::move(sink), std::move(replaced));
}

CaptureSink::Installed::~Installed() {
  // A moved-from guard holds no sink, so only the guard that still owns it restores the replaced
  // subscriber.
  if (sink_) set_global_subscriber(std::move(replaced_));
}

// The target is ignored; only the level decides.
bool CaptureSink::enabled(std::string_view, Level level) const { return level >= min_level_; }

void CaptureSink::on_new_span(const SpanRecord&) {
  std::lock_guard lock(mutex_);
  ++opened_;
}

void CaptureSink::on_record(SpanId, const Field&) {}

void CaptureSink::on_enter(SpanId) {
  std::lock_guard lock(mutex_);
  ++entered_;
}

void CaptureSink::on_exit(SpanId) {
  std::lock_guard lock(mutex_);
  --entered_;
}

void CaptureSink::on_event(const EventRecord& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void CaptureSink::on_close(const SpanRecord& span) {
  std::lock_guard lock(mutex_);
  closed_.push_back(span);
  // Closing undoes the count taken in on_new_span, so spans that are created and then closed leave
  // open_span_count at 0.
  --opened_;
}

std::vector<SpanRecord> CaptureSink::spans() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<EventRecord> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SpanRecord> CaptureSink::spans_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<SpanRecord> out;
  std::copy_if(closed_.begin(), closed_.end(), std::back_inserter(out),
               [&](const SpanRecord& s) { return s.name == name; });
  return out;
}

std::optional<SpanRecord> CaptureSink::span_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(closed_.begin(), closed_.end(), [&](const SpanRecord& s) { return s.name == name; });
  if (it == closed_.end()) return std::nullopt;
  return *it;
}

std::optional<SpanRecord> CaptureSink::span_with_id(SpanId id) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(closed_.begin(), closed_.end(),
                         [&](const SpanRecord& s) { return s.context.span_id == id; });
  if (it == closed_.end()) return std::nullopt;
  return *it;
}

std::vector<EventRecord> CaptureSink::events_with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<EventRecord> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [&](const EventRecord& e) { return e.message == message; });
  return out;
}

std::optional<EventRecord> CaptureSink::event_with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(events_.begin(), events_.end(), [&](const EventRecord& e) { return e.message == message; });
  if (it == events_.end()) return std::nullopt;
  return *it;
}

std::size_t CaptureSink::open_span_count() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

long CaptureSink::entered_balance() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

// The open and entered counts are left as they are.
void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  closed_.clear();
  events_.clear();
}

bool CaptureSink::is_descendant(const SpanRecord& descendant, const SpanRecord& ancestor) const {
  std::lock_guard lock(mutex_);
  SpanId parent = descendant.parent;
  // Bounded by the number of closed spans, so a malformed chain cannot loop.
  for (std::size_t hops = 0; parent != 0 && hops <= closed_.size(); ++hops) {
    // Example: with closed spans A, B as a child of A, and C as a child of B, asking whether C
    // descends from A checks B's id at the first hop, looks B up, and matches A's id at the second
    // hop.
    if (parent == ancestor.context.span_id) return true;
    auto next = std::find_if(closed_.begin(), closed_.end(),
                             [&](const SpanRecord& s) { return s.context.span_id == parent; });
    // A parent that never closed, or was cleared, ends the walk with false, even when the ancestor
    // lies beyond it.
    if (next == closed_.end()) return false;
    parent = next->parent;
  }
  return false;
}

const FieldValue* find_field(const Fields& fields, std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
  return it == fields.end() ? nullptr : &it->value;
}

}  // namespace vorn::tracing
