// A subscriber for tests: keeps every closed span and every event, with helpers to find them
// and check how they nest.
//
//   auto capture = tracing::CaptureSink::install();   // replaced again when it goes
//   ... code under test ...
//   auto read = capture->span_named("fs:read");
//   EXPECT_TRUE(capture->is_descendant(*capture->span_named("network:plinth.get_subtree"), *read));
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tracing/subscriber.hpp"

namespace vorn::tracing {

class CaptureSink : public Subscriber {
 public:
  // Captures everything at `min_level` and above, for every target.
  explicit CaptureSink(Level min_level = Level::Trace) : min_level_(min_level) {}

  // Installs a new sink as the global subscriber; the returned guard uninstalls it (restoring
  // the subscriber it replaced) when it goes.
  class Installed;
  static Installed install(Level min_level = Level::Trace);

  bool enabled(std::string_view target, Level level) const override;
  void on_new_span(const SpanRecord& span) override;
  void on_record(SpanId span, const Field& field) override;
  void on_enter(SpanId span) override;
  void on_exit(SpanId span) override;
  void on_event(const EventRecord& event) override;
  void on_close(const SpanRecord& span) override;

  // Closed spans in the order they closed; events in the order they were recorded.
  std::vector<SpanRecord> spans() const;
  std::vector<EventRecord> events() const;
  std::vector<SpanRecord> spans_named(std::string_view name) const;
  std::optional<SpanRecord> span_named(std::string_view name) const;  // the first to close
  std::optional<SpanRecord> span_with_id(SpanId id) const;
  std::vector<EventRecord> events_with_message(std::string_view message) const;
  std::optional<EventRecord> event_with_message(std::string_view message) const;  // the first
  // Spans created but not closed yet.
  std::size_t open_span_count() const;
  // Balance of enters and exits over all spans (0 once every guard has ended).
  long entered_balance() const;
  void clear();

  static bool is_child(const SpanRecord& child, const SpanRecord& parent) {
    return child.parent != 0 && child.parent == parent.context.span_id;
  }
  // Walks the parent chain through the closed spans.
  bool is_descendant(const SpanRecord& descendant, const SpanRecord& ancestor) const;

 private:
  const Level min_level_;
  mutable std::mutex mutex_;
  std::vector<SpanRecord> closed_;
  std::vector<EventRecord> events_;
  std::size_t opened_ = 0;
  long entered_ = 0;
};

class CaptureSink::Installed {
 public:
  Installed(std::shared_ptr<CaptureSink> sink, std::shared_ptr<Subscriber> replaced)
      : sink_(std::move(sink)), replaced_(std::move(replaced)) {}
  Installed(Installed&&) = default;
  Installed& operator=(Installed&&) = delete;
  ~Installed();

  CaptureSink* operator->() const { return sink_.get(); }
  CaptureSink& operator*() const { return *sink_; }
  const std::shared_ptr<CaptureSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Subscriber> replaced_;
};

// The value of a field by name; nullptr when absent.
const FieldValue* find_field(const Fields& fields, std::string_view name);
inline const FieldValue* find_field(const SpanRecord& span, std::string_view name) {
  return find_field(span.fields, name);
}
inline const FieldValue* find_field(const EventRecord& event, std::string_view name) {
  return find_field(event.fields, name);
}

}  // namespace vorn::tracing
