// Spans and events: what the program records everywhere.
//
//   auto s = tracing::span("fs:read", {{"ino", ino}, {"fh", fh}, {"error", tracing::empty}});
//   auto entered = s.enter();              // s is the current span until `entered` ends
//   s.record("error", errno_value);         // fills a field declared empty
//   tracing::event(Level::Warn, kDefaultTarget, "read failed", {{"error", errno_value}});
//
// A `Span` is a shared handle; the span closes (and its subscriber receives the full record,
// events included) when the last handle goes. Spans are always at level info. When no
// subscriber is installed, or the installed one does not want the target, `span` returns an
// inert handle without allocating, and every operation on it does nothing.
//
// Source file and line come from std::source_location, so plain calls need no macros.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "tracing/dispatch.hpp"
#include "tracing/field.hpp"
#include "tracing/record.hpp"
#include "tracing/span_ref.hpp"

namespace vorn::tracing {

inline constexpr std::string_view kDefaultTarget = "vorn_fuse";
inline constexpr std::string_view kGqlApiTarget = "vorn_fuse::gql_api";
inline constexpr std::string_view kGqlSubTarget = "vorn_fuse::gql_sub";

class TaskContext;
class Entered;

class Span {
 public:
  Span() noexcept = default;  // the inert span

  bool is_none() const noexcept { return !state_; }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  SpanId id() const noexcept;                    // 0 for the inert span
  std::optional<SpanContext> context() const;    // nothing for the inert span
  std::string_view name() const noexcept;        // "" for the inert span

  // Sets a field's value. A field that was not declared at creation is appended.
  void record(std::string_view name, FieldArgValue value) const;

  // Makes this span the current one of the running task (or plain thread) until the returned
  // guard ends. Entering the inert span changes nothing.
  [[nodiscard]] Entered enter() const;

  friend bool operator==(const Span&, const Span&) = default;

 private:
  friend class TaskContext;
  friend class Entered;
  friend Span detail_make_span(std::string_view, std::string_view, std::initializer_list<FieldArg>,
                               const std::source_location&);
  friend void detail_record_event(Level, std::string_view, std::string_view, std::initializer_list<FieldArg>,
                                  const std::source_location&);
  explicit Span(detail::SpanRef state) noexcept : state_(std::move(state)) {}
  detail::SpanRef state_;
};

// Keeps a span current; restores the previously current span when it ends. Guards of one task
// must end in the reverse order of their creation (plain scoping gives that).
class Entered {
 public:
  Entered() = default;
  Entered(Entered&& other) noexcept;
  Entered& operator=(Entered&& other) noexcept;
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered();

 private:
  friend class Span;
  Entered(TaskContext* context, detail::SpanRef state) noexcept;
  void leave() noexcept;
  TaskContext* context_ = nullptr;
  detail::SpanRef state_;
};

// Out-of-line part of `span`; call `span` or `span_in` instead.
Span detail_make_span(std::string_view target, std::string_view name, std::initializer_list<FieldArg> fields,
                      const std::source_location& where);

// A new span under the current one (a root span with a new trace id when none is current).
inline Span span_in(std::string_view target, std::string_view name, std::initializer_list<FieldArg> fields = {},
                    const std::source_location& where = std::source_location::current()) {
  if (!detail::any_subscriber()) return Span{};
  return detail_make_span(target, name, fields, where);
}

inline Span span(std::string_view name, std::initializer_list<FieldArg> fields = {},
                 const std::source_location& where = std::source_location::current()) {
  return span_in(kDefaultTarget, name, fields, where);
}

void detail_record_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<FieldArg> fields, const std::source_location& where);

// Records an event under the current span: the subscriber receives it, and it is kept on that
// span's record for export at close.
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<FieldArg> fields = {},
                  const std::source_location& where = std::source_location::current()) {
  if (!detail::any_subscriber()) return;
  detail_record_event(level, target, message, fields, where);
}

// The current span of the running task, or of the calling plain thread; inert when none.
Span current_span();

// The context of the current span; nothing when no span is current or no subscriber is
// installed. The Datadog propagation headers are derived from it.
std::optional<SpanContext> current_span_context();

// Names the calling thread for the records (and for the OS, cut to its 15-byte limit).
void name_current_thread(std::string_view name);

}  // namespace vorn::tracing
