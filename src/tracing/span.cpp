#include "tracing/span.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "tracing/span_limits.hpp"
#include "tracing/span_state.hpp"
#include "tracing/task_context.hpp"

namespace vorn::tracing {
namespace {

UnixNanos unix_now() {
  return static_cast<UnixNanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
}

struct ThreadInfo {
  std::uint64_t id = 0;
  std::string name;
};

std::atomic<std::uint64_t> g_next_thread_id{1};

ThreadInfo& thread_info() {
  thread_local ThreadInfo info = [] {
    ThreadInfo t;
    t.id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) t.name = buf;
    return t;
  }();
  return info;
}

Origin origin_of(const std::source_location& where) {
  const ThreadInfo& t = thread_info();
  return Origin{where.file_name(), where.line(), t.id, t.name};
}

std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(), static_cast<unsigned>(thread_info().id)};
    return std::mt19937_64(seq);
  }();
  return engine;
}

std::uint64_t random_non_zero() {
  std::uint64_t v = 0;
  while (v == 0) v = random_engine()();
  return v;
}

TraceId new_trace_id() {
  // Both halves non-zero: the Datadog headers carry the low half and skip a zero one.
  TraceId id{};
  const std::uint64_t high = random_non_zero();
  const std::uint64_t low = random_non_zero();
  for (int i = 0; i < 8; ++i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    id[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

Fields owned_fields(std::initializer_list<FieldArg> fields) {
  Fields out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.to_owned());
  return out;
}

bool has_value(const Field& field) { return !std::holds_alternative<std::monostate>(field.value); }

void count_dropped(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

namespace detail {

SpanState::SpanState(std::shared_ptr<Subscriber> subscriber, std::shared_ptr<SpanState> parent, SpanRecord record)
    : subscriber_(std::move(subscriber)), parent_(std::move(parent)), created_(Clock::now()),
      record_(std::move(record)) {
  // Declared values beyond the limit are emptied and counted, as later ones would be.
  for (Field& field : record_.fields) {
    if (!has_value(field)) continue;
    if (valued_fields_ < kMaxAttributesPerSpan) {
      ++valued_fields_;
    } else {
      field.value = std::monostate{};
      count_dropped(record_.dropped_attributes_count);
    }
  }
}

SpanState::~SpanState() {
  const auto now = Clock::now();
  if (entered_depth_ > 0) busy_ns_ += static_cast<std::uint64_t>((now - entered_since_).count());
  const auto alive = static_cast<std::uint64_t>(std::chrono::nanoseconds(now - created_).count());
  record_.end = unix_now();
  record_.busy_ns = busy_ns_;
  record_.idle_ns = alive > busy_ns_ ? alive - busy_ns_ : 0;
  try {
    subscriber_->on_close(record_);
  } catch (...) {
    // A subscriber's failure must not take the traced code down with it.
  }
}

void SpanState::enter() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (entered_depth_++ == 0) entered_since_ = Clock::now();
  }
  try {
    subscriber_->on_enter(id());
  } catch (...) {
  }
}

void SpanState::exit() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (entered_depth_ == 0) return;
    if (--entered_depth_ == 0) {
      busy_ns_ += static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - entered_since_).count());
    }
  }
  try {
    subscriber_->on_exit(id());
  } catch (...) {
  }
}

void SpanState::set_field(Field field) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(record_.fields.begin(), record_.fields.end(),
                           [&](const Field& f) { return f.name == field.name; });
    const bool had_value = it != record_.fields.end() && has_value(*it);
    // A new value beyond the limit is dropped; one that replaces a value costs nothing.
    if (has_value(field) && !had_value && valued_fields_ >= kMaxAttributesPerSpan) {
      count_dropped(record_.dropped_attributes_count);
    } else {
      if (has_value(field) && !had_value) ++valued_fields_;
      if (!has_value(field) && had_value) --valued_fields_;
      if (it != record_.fields.end()) {
        it->value = field.value;
      } else {
        record_.fields.push_back(field);
      }
    }
  }
  subscriber_->on_record(id(), field);
}

void SpanState::add_event(EventRecord event) {
  std::lock_guard lock(mutex_);
  if (record_.events.size() >= kMaxEventsPerSpan) {
    count_dropped(record_.dropped_events_count);
    return;
  }
  record_.events.push_back(std::move(event));
}

}  // namespace detail

SpanId Span::id() const noexcept { return state_ ? state_->id() : 0; }

std::optional<SpanContext> Span::context() const {
  if (!state_) return std::nullopt;
  return state_->context();
}

std::string_view Span::name() const noexcept { return state_ ? std::string_view(state_->name()) : std::string_view(); }

void Span::record(std::string_view name, FieldArgValue value) const {
  if (!state_) return;
  state_->set_field(Field{std::string(name), value.to_owned()});
}

Entered Span::enter() const {
  if (!state_) return Entered{};
  TaskContext& context = active_context();
  context.push(state_);
  return Entered(&context, state_);
}

Entered::Entered(TaskContext* context, std::shared_ptr<detail::SpanState> state)
    : context_(context), state_(std::move(state)) {}

Entered::Entered(Entered&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), state_(std::move(other.state_)) {}

Entered& Entered::operator=(Entered&& other) noexcept {
  if (this != &other) {
    leave();
    context_ = std::exchange(other.context_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

Entered::~Entered() { leave(); }

void Entered::leave() noexcept {
  if (context_ == nullptr) return;
  context_->remove(state_.get());
  context_ = nullptr;
  state_.reset();
}

Span detail_make_span(std::string_view target, std::string_view name, std::initializer_list<FieldArg> fields,
                      const std::source_location& where) {
  const std::shared_ptr<Subscriber>& subscriber = detail::cached_subscriber_owner();
  if (!subscriber || !subscriber->enabled(target, Level::Info)) return Span{};

  const Span parent = active_context().current();
  SpanRecord record;
  record.name = std::string(name);
  record.target = std::string(target);
  record.level = Level::Info;
  if (parent) {
    record.context.trace_id = parent.state_->context().trace_id;
    record.parent = parent.id();
  } else {
    record.context.trace_id = new_trace_id();
  }
  record.context.span_id = random_non_zero();
  record.context.sampled = true;
  record.fields = owned_fields(fields);
  record.start = unix_now();
  record.origin = origin_of(where);

  auto state = std::make_shared<detail::SpanState>(subscriber, parent.state_, std::move(record));
  state->subscriber().on_new_span(state->initial_record());
  return Span(std::move(state));
}

void detail_record_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<FieldArg> fields, const std::source_location& where) {
  const std::shared_ptr<Subscriber>& subscriber = detail::cached_subscriber_owner();
  if (!subscriber || !subscriber->enabled(target, level)) return;

  const Span parent = active_context().current();
  EventRecord event;
  event.level = level;
  event.target = std::string(target);
  event.message = std::string(message);
  event.fields = owned_fields(fields);
  event.time = unix_now();
  event.parent = parent.id();
  event.origin = origin_of(where);

  subscriber->on_event(event);
  if (parent) parent.state_->add_event(std::move(event));
}

Span current_span() { return active_context().current(); }

std::optional<SpanContext> current_span_context() {
  if (!detail::any_subscriber()) return std::nullopt;
  return active_context().current().context();
}

void name_current_thread(std::string_view name) {
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
  thread_info().name = std::string(name);
}

}  // namespace vorn::tracing
