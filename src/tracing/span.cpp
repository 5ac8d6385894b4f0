/*
 * Creates spans and records events for the subscriber that each thread sees through its dispatch
 * cache, and supplies the clocks, ids and thread details they carry. A span's state is reference
 * counted through SpanRef, held by the Span handle, by Entered guards and by children. When the
 * last reference goes, close() computes the times and hands the state over. Entering pushes the
 * state onto the active task context, and events attach to that context's current span.
 */
#include "tracing/span.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <chrono>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tracing/span_block_pool.hpp"
#include "tracing/span_state.hpp"
#include "tracing/task_context.hpp"

namespace vorn::tracing {
namespace {

UnixNanos unix_now() {
  return static_cast<UnixNanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
}

// The wall-clock time of a steady-clock reading, so that a span's start costs one clock read.
// Each thread reads the offset between the clocks again every 100 ms: a step of the system
// clock shows in new spans within that time.
std::uint64_t nanos_between(detail::SteadyClock::time_point from, detail::SteadyClock::time_point to) {
  // For steady-clock readings taken in order, the difference is never negative.
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(to - from).count());
}

UnixNanos unix_time_of(detail::SteadyClock::time_point t) {
  struct Offset {
    detail::SteadyClock::time_point valid_until{};
    std::int64_t nanos = 0;
  };
  thread_local Offset offset;
  const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first call on a thread always computes the offset. Example: at a steady 5 s with wall time
  // W, the offset is W minus 5 s, and a reading at 5.03 s then gives W plus 30 ms without a
  // wall-clock read.
  if (t >= offset.valid_until) {
    offset.nanos = static_cast<std::int64_t>(unix_now()) - steady;
    offset.valid_until = t + std::chrono::milliseconds(100);
  }
  return static_cast<UnixNanos>(steady + offset.nanos);
}

struct ThreadInfo {
  std::uint64_t id = 0;
  std::string name;
};

std::atomic<std::uint64_t> g_next_thread_id{1};

ThreadInfo& thread_info() {
  // Computed once per thread. Ids count up from 1 in the order threads first ask, and the name is
  // what the OS held then, or empty if the lookup fails.
  thread_local ThreadInfo info = [] {
    ThreadInfo t;
    t.id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) t.name = buf;
    return t;
  }();
  return info;
}

OriginView origin_of(const std::source_location& where) {
  const ThreadInfo& t = thread_info();
  return OriginView{where.file_name(), where.line(), t.id, t.name};
}

// Span and trace ids need to be unpredictable enough not to collide, not to be secret: a
// per-thread splitmix64 sequence from a random seed.
std::uint64_t random_non_zero() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^ (thread_info().id << 17);
  }();
  std::uint64_t v = 0;
  while (v == 0) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return v;
}

TraceId new_trace_id() {
  // Both halves non-zero: the Datadog headers carry the low half and skip a zero one.
  TraceId id{};
  const std::uint64_t high = random_non_zero();
  const std::uint64_t low = random_non_zero();
  // Big-endian: byte 0 is the top byte of high (shift 56), and byte 15 is the bottom byte of low
  // (shift 0).
  for (int i = 0; i < 8; ++i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    id[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// The fields of an event, borrowed for as long as it is being recorded.
class EventFields {
 public:
  explicit EventFields(std::initializer_list<FieldArg> fields) {
    // Up to eight fields are viewed in the object's own storage, and more go to the vector. views_
    // then points into this object, so it is valid only where the object was built.
    FieldView* out = fields.size() <= kInline ? reinterpret_cast<FieldView*>(inline_)
                                              : (heap_.resize(fields.size()), heap_.data());
    std::size_t i = 0;
    for (const auto& f : fields) std::construct_at(out + i++, f.view());
    views_ = {out, fields.size()};
  }
  std::span<const FieldView> views() const { return views_; }

 private:
  static constexpr std::size_t kInline = 8;
  std::vector<FieldView> heap_;
  alignas(FieldView) std::byte inline_[kInline * sizeof(FieldView)];
  std::span<const FieldView> views_;
};

}  // namespace

namespace detail {

SpanRef::SpanRef(const SpanRef& other) noexcept : state_(other.state_) {
  if (state_) state_->add_ref();
}

SpanRef::~SpanRef() {
  if (state_) state_->release();
}

void* SpanState::operator new(std::size_t size) {
  // Only an allocation of exactly SpanState's size comes from the span block pool; any other size
  // goes to the global allocator, and operator delete routes by the same test.
  return size == sizeof(SpanState) ? allocate_span_block() : ::operator new(size);
}

void SpanState::operator delete(void* block, std::size_t size) noexcept {
  if (size == sizeof(SpanState)) {
    free_span_block(block);
  } else {
    ::operator delete(block);
  }
}

void SpanState::enter(SteadyClock::time_point now) noexcept {
  {
    std::lock_guard lock(lock_);
    // Nested enters only deepen the count, so busy time runs from the first enter to the last
    // exit. Example: enter at 0, enter at 2, exit at 5 and exit at 9 add 9 ns.
    if (entered_depth_++ == 0) entered_since_ = now;
  }
  // The subscriber is called after the lock is released. Its exceptions are swallowed because an
  // escape from this noexcept function would terminate the program.
  if (!interest_.span_life) return;
  try {
    subscriber_->on_enter(id());
  } catch (...) {
  }
}

void SpanState::exit(SteadyClock::time_point now) noexcept {
  {
    std::lock_guard lock(lock_);
    // An exit without a matching enter changes nothing and tells the subscriber nothing.
    if (entered_depth_ == 0) return;
    if (--entered_depth_ == 0) busy_ns_ += nanos_between(entered_since_, now);
  }
  if (!interest_.span_life) return;
  try {
    subscriber_->on_exit(id());
  } catch (...) {
  }
}

void SpanState::record(std::string_view name, const ValueView& value) {
  {
    std::lock_guard lock(lock_);
    set_field(name, value);
  }
  if (interest_.span_life) subscriber_->on_record(id(), owned(FieldView{name, value}));
}

void SpanState::add_event(const EventView& event) {
  std::lock_guard lock(lock_);
  SpanData::add_event(event);
}

// The last reference is gone: nothing else touches the state any more.
void SpanState::close() noexcept {
  const auto now = SteadyClock::now();
  // A span that is still entered when it closes counts as busy up to now. No lock is taken,
  // because no reference remains.
  if (entered_depth_ > 0) busy_ns_ += nanos_between(entered_since_, now);
  const std::uint64_t alive = nanos_between(created_, now);
  // The end follows the start by the time measured on the steady clock: one clock read.
  end = start + alive;
  busy_ns = busy_ns_;
  // Clamped at zero. Example: alive for 10 ms and busy for 4 ms gives 6 ms idle.
  idle_ns = alive > busy_ns_ ? alive - busy_ns_ : 0;
  // The parent is released only after this span has been handed over: a child closes first.
  const SpanRef parent = std::move(parent_);
  // Taken into a local so the subscriber stays alive for the whole take_closed call, whatever
  // becomes of the state handed to it.
  const std::shared_ptr<Subscriber> subscriber = std::move(subscriber_);
  try {
    subscriber->take_closed(ClosedSpan(this));
  } catch (...) {
    // A subscriber's failure must not take the traced code down with it.
  }
}

}  // namespace detail

SpanId Span::id() const noexcept { return state_ ? state_->id() : 0; }

std::optional<SpanContext> Span::context() const {
  if (!state_) return std::nullopt;
  return state_->context;
}

std::string_view Span::name() const noexcept { return state_ ? state_->name : std::string_view(); }

void Span::record(std::string_view name, FieldArgValue value) const {
  if (!state_) return;
  state_->record(name, value.borrowed());
}

Entered Span::enter() const {
  if (!state_) return Entered{};
  TaskContext& context = active_context();
  // The state goes onto this thread's active task context, and the guard removes that same state
  // again when it leaves.
  context.push(state_);
  return Entered(&context, state_);
}

Entered::Entered(TaskContext* context, detail::SpanRef state) noexcept : context_(context), state_(std::move(state)) {}

Entered::Entered(Entered&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), state_(std::move(other.state_)) {}

Entered& Entered::operator=(Entered&& other) noexcept {
  if (this != &other) {
    // The guard being overwritten leaves its own span first, so its entry does not stay on its
    // context.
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
  const detail::ThreadDispatch& dispatch = detail::thread_dispatch();
  // Spans are always Info: the filter is asked at Info whatever the call site, and the level set
  // below matches that.
  if (!dispatch.subscriber || !dispatch.subscriber->enabled(target, Level::Info)) return Span{};

  detail::SpanRef parent = active_context().current_ref();
  const SpanId parent_id = parent ? parent->id() : 0;
  const TraceId trace_id = parent ? parent->context.trace_id : new_trace_id();
  // The state keeps its own pointer to the subscriber and a copy of the interest, both taken from
  // this thread's cached dispatch.
  auto* state = new detail::SpanState(dispatch.subscriber, dispatch.interest, std::move(parent));
  Span span(detail::SpanRef::adopt(state));
  state->set_name(name);
  state->set_target(target);
  state->level = Level::Info;
  state->context.trace_id = trace_id;
  state->context.span_id = random_non_zero();
  state->context.sampled = true;
  state->parent = parent_id;
  for (const auto& f : fields) state->declare_field(f.name, f.value.borrowed());
  // One steady reading gives both the creation time, used for busy and idle accounting, and,
  // through unix_time_of, the wall-clock start.
  const auto created = detail::SteadyClock::now();
  state->set_created(created);
  state->start = unix_time_of(created);
  state->set_origin(origin_of(where));

  if (dispatch.interest.span_life) dispatch.subscriber->on_new_span(state->to_record());
  return span;
}

void detail_record_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<FieldArg> fields, const std::source_location& where) {
  const detail::ThreadDispatch& dispatch = detail::thread_dispatch();
  if (!dispatch.subscriber || !dispatch.subscriber->enabled(target, level)) return;

  const detail::SpanRef parent = active_context().current_ref();
  // Without a span to keep it, an event matters only to a subscriber that wants events.
  if (!parent && !dispatch.interest.events) return;
  const EventFields views(fields);
  const EventView event{level,
                        target,
                        message,
                        views.views(),
                        unix_time_of(detail::SteadyClock::now()),
                        parent ? parent->id() : 0,
                        origin_of(where)};
  // A subscriber that wants events gets an owned copy, while the parent span receives the borrowed
  // view.
  if (dispatch.interest.events) dispatch.subscriber->on_event(owned(event));
  if (parent) parent->add_event(event);
}

Span current_span() { return active_context().current(); }

std::optional<SpanContext> current_span_context() {
  // With nothing installed, this returns after one relaxed load, without touching the task
  // context.
  if (!detail::any_subscriber()) return std::nullopt;
  return current_span().context();
}

void name_current_thread(std::string_view name) {
  // The OS keeps at most 15 characters, while origins recorded from now on carry the full name.
  // Example: a 22-character name reaches the OS as its first 15.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
  thread_info().name = std::string(name);
}

}  // namespace vorn::tracing
