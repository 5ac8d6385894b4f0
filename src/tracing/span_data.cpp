/*
 * Converts between SpanData's arena-backed views and owned SpanRecord values, and maintains the
 * record's fields and events under the span limits. view_of and owned move single values between
 * the owning form (std::string) and the viewing form (string_view). copy_of builds a SpanData from
 * a SpanRecord, and to_record builds a SpanRecord back. declare_field, set_field and add_event
 * copy every text into the arena. They keep valued_fields_ equal to the number of fields holding a
 * value, so only valued fields count toward kMaxAttributesPerSpan.
 */
#include "tracing/span_data.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tracing/span_limits.hpp"

namespace vorn::tracing {
namespace {

// Saturates at the uint32 maximum instead of wrapping to zero.
void count_dropped(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

// A string becomes a view into the FieldValue, so the result is valid only while that value lives
// unchanged; other alternatives are copied as they are.
ValueView view_of(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> ValueView {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return std::string_view(v);
        } else {
          return v;
        }
      },
      value);
}

FieldValue owned(const ValueView& value) {
  return std::visit(
      [](const auto& v) -> FieldValue {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      value);
}

Field owned(const FieldView& field) { return Field{std::string(field.name), owned(field.value)}; }

Origin owned(const OriginView& origin) {
  return Origin{origin.file, origin.line, origin.thread_id, std::string(origin.thread_name)};
}

EventRecord owned(const EventView& event) {
  EventRecord out;
  out.level = event.level;
  out.target = std::string(event.target);
  out.message = std::string(event.message);
  out.fields.reserve(event.fields.size());
  for (const auto& f : event.fields) out.fields.push_back(owned(f));
  out.time = event.time;
  out.parent = event.parent;
  out.origin = owned(event.origin);
  return out;
}

ClosedSpan SpanData::copy_of(const SpanRecord& record) {
  auto data = std::make_unique<SpanData>();
  data->set_name(record.name);
  data->set_target(record.target);
  data->level = record.level;
  data->context = record.context;
  data->parent = record.parent;
  data->dropped_attributes_count = record.dropped_attributes_count;
  data->dropped_events_count = record.dropped_events_count;
  data->start = record.start;
  data->end = record.end;
  data->busy_ns = record.busy_ns;
  data->idle_ns = record.idle_ns;
  data->set_origin({record.origin.file, record.origin.line, record.origin.thread_id, record.origin.thread_name});
  // Fields are copied directly, without the attribute limit, while valued_fields_ counts every
  // non-empty one so later set_field calls start from the right count.
  for (const auto& f : record.fields) {
    data->fields_.push_back({data->arena_.copy(f.name), data->kept(view_of(f.value))});
    if (!std::holds_alternative<std::monostate>(f.value)) ++data->valued_fields_;
  }
  // One scratch vector serves every event; add_event copies the views into the arena, so clearing
  // it for the next event is fine.
  std::vector<FieldView> fields;
  for (const auto& e : record.events) {
    fields.clear();
    for (const auto& f : e.fields) fields.push_back({f.name, view_of(f.value)});
    const EventView view{e.level, e.target, e.message, fields, e.time, e.parent,
                         {e.origin.file, e.origin.line, e.origin.thread_id, e.origin.thread_name}};
    // Events past kMaxEventsPerSpan are dropped here, adding to the dropped count already copied
    // from the record.
    data->add_event(view);
  }
  return data;
}

SpanRecord SpanData::to_record() const {
  SpanRecord out;
  out.name = std::string(name);
  out.target = std::string(target);
  out.level = level;
  out.context = context;
  out.parent = parent;
  out.fields.reserve(fields_.size());
  for (const auto& f : fields_) out.fields.push_back(owned(f));
  out.events.reserve(events_.size());
  for (const auto& e : events_) out.events.push_back(owned(e));
  out.dropped_attributes_count = dropped_attributes_count;
  out.dropped_events_count = dropped_events_count;
  out.start = start;
  out.end = end;
  out.busy_ns = busy_ns;
  out.idle_ns = idle_ns;
  out.origin = owned(origin);
  return out;
}

void SpanData::set_origin(const OriginView& where) {
  // Only thread_name is copied into the arena; the other members are taken as they stand.
  origin = where;
  origin.thread_name = arena_.copy(where.thread_name);
}

// A linear search that returns the first field with that name.
FieldView* SpanData::find_field(std::string_view field_name) {
  for (auto& f : fields_) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

ValueView SpanData::kept(const ValueView& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return arena_.copy(*text);
  return value;
}

// An equal text shares the existing view; for example, an event whose target equals the span's
// target costs no arena space.
std::string_view SpanData::kept_text(std::string_view text, std::string_view same_as) {
  return text == same_as ? same_as : arena_.copy(text);
}

void SpanData::declare_field(std::string_view field_name, const ValueView& value) {
  FieldView field{arena_.copy(field_name), {}};
  // The name is kept even when the value is dropped at the limit, so the field stays declared.
  if (has_value(value)) {
    if (valued_fields_ < kMaxAttributesPerSpan) {
      ++valued_fields_;
      field.value = kept(value);
    } else {
      count_dropped(dropped_attributes_count);
    }
  }
  fields_.push_back(field);
}

void SpanData::set_field(std::string_view field_name, const ValueView& value) {
  FieldView* field = find_field(field_name);
  const bool had_value = field != nullptr && has_value(field->value);
  // Only a value that turns a missing or empty field into a valued one counts against the limit.
  // With 128 valued fields, a new field is dropped and counted, while replacing or clearing an
  // existing value still goes through.
  if (has_value(value) && !had_value && valued_fields_ >= kMaxAttributesPerSpan) {
    count_dropped(dropped_attributes_count);
    return;
  }
  if (has_value(value) && !had_value) ++valued_fields_;
  // Clearing a value frees one place under the limit.
  if (!has_value(value) && had_value) --valued_fields_;
  if (field == nullptr) {
    fields_.push_back({arena_.copy(field_name), kept(value)});
    return;
  }
  // A text that fits where the old one was takes its place, so a field recorded again and
  // again does not keep growing the arena.
  const auto* old_text = std::get_if<std::string_view>(&field->value);
  const auto* new_text = std::get_if<std::string_view>(&value);
  if (old_text && new_text && new_text->size() <= old_text->size()) {
    // For example, an old "timeout" (7 bytes) replaced by "eio" reuses its first 3 bytes; a longer
    // new text gets a fresh arena copy.
    char* room = const_cast<char*>(old_text->data());  // the arena's own, writable storage
    if (!new_text->empty()) std::memmove(room, new_text->data(), new_text->size());
    field->value = std::string_view(room, new_text->size());
    return;
  }
  field->value = kept(value);
}

void SpanData::add_event(const EventView& event) {
  if (events_.size() >= kMaxEventsPerSpan) {
    count_dropped(dropped_events_count);
    return;
  }
  // The field array also lives in the arena, so the kept event refers only to storage that the
  // record owns.
  FieldView* fields = arena_.allocate_array<FieldView>(event.fields.size());
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    fields[i] = FieldView{arena_.copy(event.fields[i].name), kept(event.fields[i].value)};
  }
  EventView kept_event = event;
  kept_event.target = kept_text(event.target, target);
  kept_event.message = arena_.copy(event.message);
  kept_event.fields = {fields, event.fields.size()};
  kept_event.origin.thread_name = kept_text(event.origin.thread_name, origin.thread_name);
  events_.push_back(kept_event);
}

}  // namespace vorn::tracing
