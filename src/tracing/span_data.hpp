// The record of one span as the tracing core keeps it: fixed-size parts inline, every text
// (name, target, field names and values, events, thread name) in the record's own arena. When
// the span closes the record itself is handed to the subscriber, which may queue it for export
// without copying anything; subscribers that keep plain records ask for `to_record()`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tracing/record.hpp"
#include "tracing/record_view.hpp"
#include "tracing/small_vector.hpp"
#include "tracing/text_arena.hpp"

namespace vorn::tracing {

class SpanData;
using ClosedSpan = std::unique_ptr<SpanData>;

class SpanData {
 public:
  SpanData() = default;
  virtual ~SpanData() = default;
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  // A record holding copies of everything in `record`: its fields as they stand, its events up
  // to the event limit.
  static ClosedSpan copy_of(const SpanRecord& record);

  // The texts are views into the record's own storage; set them through set_name/set_target.
  std::string_view name;    // "area:op", for example "network:plinth.get_subtree"
  std::string_view target;
  Level level = Level::Info;
  SpanContext context;
  SpanId parent = 0;        // 0 for a root span
  std::uint32_t dropped_attributes_count = 0;  // see SpanRecord
  std::uint32_t dropped_events_count = 0;
  UnixNanos start = 0;
  UnixNanos end = 0;
  std::uint64_t busy_ns = 0;
  std::uint64_t idle_ns = 0;
  OriginView origin;

  // The link of whichever queue holds the closed record; not part of the record.
  SpanData* queue_next = nullptr;

  std::span<const FieldView> fields() const { return {fields_.data(), fields_.size()}; }
  std::span<const EventView> events() const { return {events_.data(), events_.size()}; }

  SpanRecord to_record() const;

  void set_name(std::string_view text) { name = arena_.copy(text); }
  void set_target(std::string_view text) { target = arena_.copy(text); }
  void set_origin(const OriginView& where);

  // A field as declared at creation; past the attribute limit it stays declared, its value
  // dropped and counted.
  void declare_field(std::string_view field_name, const ValueView& value);
  // Gives a field its value, appending an undeclared one. A new value past the attribute limit
  // is dropped and counted; replacing a value is always kept.
  void set_field(std::string_view field_name, const ValueView& value);
  // Keeps a copy of `event`; one past the event limit is dropped and counted.
  void add_event(const EventView& event);

 private:
  FieldView* find_field(std::string_view field_name);
  ValueView kept(const ValueView& value);
  std::string_view kept_text(std::string_view text, std::string_view same_as);

  // In the order a typical span touches them.
  std::size_t valued_fields_ = 0;  // fields that hold a value
  detail::SmallVector<FieldView, 5> fields_;
  detail::TextArena<176> arena_;
  detail::SmallVector<EventView, 1> events_;
};

}  // namespace vorn::tracing
