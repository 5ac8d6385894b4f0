// Spans, fields, nesting and events on a plain thread, the dispatcher's filter, and the cost of
// recording nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tracing/capture.hpp"
#include "tracing/span.hpp"
#include "tracing/span_limits.hpp"

namespace {
// The count is kept per thread, so allocations made on other threads, such as gtest's own or a
// worker's, cannot disturb a check made on this one.
thread_local std::size_t t_allocations = 0;
}

// Counts allocations per thread so the inert path can be shown to allocate nothing. (GCC takes
// the malloc/free pairing of a replaced operator new for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Every global operator new in the test binary runs through here, and the default array form
  // forwards to it as well.
  ++t_allocations;
  // malloc(0) may return null, so a zero-size request is raised to one byte to keep the result
  // non-null.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms are replaced so that memory from the malloc above is always released with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::tracing {
namespace {

// Gives each test a CaptureSink, which records spans and events for the assertions.
class SpanTest : public ::testing::Test {
 protected:
  // Closed spans and events of the test are read back through capture.
  CaptureSink::Installed capture = CaptureSink::install();
};

// One scenario for the field test: records are applied in order to a span declared with ino=7 and
// an empty error, and expected is the complete field list at close, in order.
struct RecordCase {
  const char* label;
  std::vector<std::pair<const char*, FieldArgValue>> records;
  Fields expected;
};

// Declared fields keep their positions, later records replace values in place, and undeclared
// names are appended after the declared ones.
TEST_F(SpanTest, FieldsKeepDeclarationOrderAndTakeRecordedValues) {
  const RecordCase cases[] = {
      {"never recorded stays empty", {}, {{"ino", std::uint64_t{7}}, {"error", std::monostate{}}}},
      {"recorded fills the empty field", {{"error", 5}}, {{"ino", std::uint64_t{7}}, {"error", std::int64_t{5}}}},
      {"last record wins", {{"error", 1}, {"error", "gone"}}, {{"ino", std::uint64_t{7}}, {"error", std::string("gone")}}},
      {"declared value overwritten", {{"ino", std::uint64_t{9}}}, {{"ino", std::uint64_t{9}}, {"error", std::monostate{}}}},
      {"undeclared field is appended",
       {{"size", std::uint64_t{4096}}},
       {{"ino", std::uint64_t{7}}, {"error", std::monostate{}}, {"size", std::uint64_t{4096}}}},
      // A span keeps its texts in storage of its own, where a shorter text takes an old one's place.
      {"a shorter text replaces a longer one",
       {{"error", "a first, rather long error text"}, {"path", "/a/b"}, {"error", "short"}},
       {{"ino", std::uint64_t{7}}, {"error", std::string("short")}, {"path", std::string("/a/b")}}},
      {"then a longer one again",
       {{"error", "a first, rather long error text"}, {"error", "short"},
        {"error", "longer than the first one was, by a good margin"}},
       {{"ino", std::uint64_t{7}}, {"error", std::string("longer than the first one was, by a good margin")}}},
      {"text emptied then refilled",
       {{"error", "EIO"}, {"error", ""}, {"error", "ENOENT"}},
       {{"ino", std::uint64_t{7}}, {"error", std::string("ENOENT")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing on each case means span_named finds only this case's span.
    capture->clear();
    {
      // empty declares a field with no value, and it stays monostate unless it is recorded.
      auto s = span("fs:read", {{"ino", std::uint64_t{7}}, {"error", empty}});
      for (const auto& [name, value] : c.records) s.record(name, value);
    }
    // The inner scope has already closed the span; as the child-and-parent test shows, open spans
    // do not appear in capture.
    auto closed = capture->span_named("fs:read");
    ASSERT_TRUE(closed);
    // The sizes are compared first, so the loop never indexes past the end of closed->fields.
    ASSERT_EQ(closed->fields.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(closed->fields[i].name, c.expected[i].name);
      EXPECT_EQ(closed->fields[i].value, c.expected[i].value) << c.expected[i].name;
    }
  }
}

// Each argument kind maps to a stored kind: signed ints become int64, bool stays bool instead of a
// number, and text of any origin becomes std::string.
TEST_F(SpanTest, FieldValuesKeepTheirKind) {
  const std::string owned = "/a/b";
  std::string long_text;
  // Builds a text of 2290 characters: 10 entries of 6 characters, 90 of 7 and 200 of 8.
  for (int i = 0; i < 300; ++i) long_text += "/dir-" + std::to_string(i);
  const struct {
    const char* label;
    FieldArgValue given;
    FieldValue expected;
  } cases[] = {
      {"negative int", -3, std::int64_t{-3}},
      {"largest u64", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {"bool is not a number", true, true},
      {"double", 1.5, 1.5},
      {"literal text", "dir", std::string("dir")},
      {"std::string", owned, std::string("/a/b")},
      {"text longer than a span's own storage", long_text, long_text},
      {"empty", empty, std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    capture->clear();
    { auto s = span("test:kind", {{"v", c.given}}); }
    auto closed = capture->span_named("test:kind");
    ASSERT_TRUE(closed);
    // Asserting first stops the case on a missing field before the dereference below.
    ASSERT_NE(find_field(*closed, "v"), nullptr);
    EXPECT_EQ(*find_field(*closed, "v"), c.expected);
  }
}

// Entering a span makes it current, so a span created while the guard lives becomes its child.
// After every guard has ended there is no current context, and a new span is a root.
TEST_F(SpanTest, EnteredSpansNestAndShareTheTraceId) {
  SpanContext outer_ctx, middle_ctx;
  {
    auto outer = span("syscall:lookup");
    auto e1 = outer.enter();
    // The context is read while the guard is live, so it can later be compared with the ids on the
    // closed record.
    outer_ctx = *current_span_context();
    auto middle = span("fs:lookup");
    auto e2 = middle.enter();
    middle_ctx = *current_span_context();
    { auto inner = span("network:plinth.get_subtree"); }
  }
  { auto after = span("fs:getattr"); }  // every guard has ended: a new root

  auto outer = capture->span_named("syscall:lookup");
  auto middle = capture->span_named("fs:lookup");
  auto inner = capture->span_named("network:plinth.get_subtree");
  auto after = capture->span_named("fs:getattr");
  ASSERT_TRUE(outer && middle && inner && after);

  // A parent of 0 marks a root span.
  EXPECT_EQ(outer->parent, 0u);
  EXPECT_TRUE(CaptureSink::is_child(*middle, *outer));
  EXPECT_TRUE(CaptureSink::is_child(*inner, *middle));
  EXPECT_TRUE(capture->is_descendant(*inner, *outer));
  EXPECT_FALSE(capture->is_descendant(*outer, *inner));
  EXPECT_EQ(after->parent, 0u);

  EXPECT_EQ(outer->context.span_id, outer_ctx.span_id);
  EXPECT_EQ(middle->context.span_id, middle_ctx.span_id);
  EXPECT_EQ(middle->context.trace_id, outer->context.trace_id);
  EXPECT_EQ(inner->context.trace_id, outer->context.trace_id);
  EXPECT_NE(after->context.trace_id, outer->context.trace_id);

  const TraceId zero{};
  for (const auto& s : {*outer, *middle, *inner, *after}) {
    SCOPED_TRACE(s.name);
    EXPECT_NE(s.context.span_id, 0u);
    EXPECT_TRUE(s.context.sampled);
    EXPECT_NE(s.context.trace_id, zero);
    // The Datadog headers carry the low half, so a root never has it zero.
    EXPECT_FALSE(std::all_of(s.context.trace_id.begin() + 8, s.context.trace_id.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(s.level, Level::Info);
    EXPECT_EQ(s.target, "vorn_fuse");
    EXPECT_LE(s.start, s.end);
  }
  // The set drops duplicates, so a size of 4 proves four distinct span ids.
  std::set<SpanId> ids{outer->context.span_id, middle->context.span_id, inner->context.span_id,
                       after->context.span_id};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(current_span_context());
  // The capture's count of enters against exits must be back to zero once all guards have ended.
  EXPECT_EQ(capture->entered_balance(), 0);
}

// A span handle carried out of its scope keeps that span open after the parent's own handle and
// guard are gone.
TEST_F(SpanTest, ChildrenCloseBeforeTheirParentAndCopiesKeepASpanOpen) {
  Span copy;
  {
    auto parent = span("test:parent");
    auto entered = parent.enter();
    // The child is created while the parent is entered, so it takes the parent as its parent.
    copy = span("test:child");
  }
  // The child's handle keeps the child open, and the child keeps its parent open.
  EXPECT_EQ(capture->open_span_count(), 2u);
  // Both spans are still open, so nothing has been closed yet.
  EXPECT_TRUE(capture->spans().empty());
  // Assigning an empty Span drops the last handle. The child closes first and then releases its
  // parent, which gives the order checked below.
  copy = Span{};
  auto closed = capture->spans();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].name, "test:child");
  EXPECT_EQ(closed[1].name, "test:parent");
}

// An event is tied to whichever span is current when it is emitted and takes that span's id as its
// parent. With no entered span, the parent is 0.
TEST_F(SpanTest, EventsBelongToTheCurrentSpan) {
  {
    auto s = span("fs:read", {{"ino", 3}});
    auto entered = s.enter();
    event(Level::Warn, kGqlApiTarget, "mutation failed", {{"error", "EEXIST"}, {"attempt", 2}});
    {
      auto inner = span("fs:read.lock");
      auto e2 = inner.enter();
      event(Level::Debug, kDefaultTarget, "lock taken");
    }
  }
  // Emitted after every span has closed, so this event has no parent.
  event(Level::Error, kGqlSubTarget, "outside any span");

  auto read = capture->span_named("fs:read");
  auto lock = capture->span_named("fs:read.lock");
  ASSERT_TRUE(read && lock);

  auto warn = capture->event_with_message("mutation failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, "vorn_fuse::gql_api");
  // The warning was emitted while fs:read was entered and before fs:read.lock existed.
  EXPECT_EQ(warn->parent, read->context.span_id);
  ASSERT_NE(find_field(*warn, "attempt"), nullptr);
  EXPECT_EQ(*find_field(*warn, "attempt"), FieldValue(std::int64_t{2}));
  EXPECT_EQ(*find_field(*warn, "error"), FieldValue(std::string("EEXIST")));

  EXPECT_EQ(capture->event_with_message("lock taken")->parent, lock->context.span_id);
  EXPECT_EQ(capture->event_with_message("outside any span")->parent, 0u);

  // Each span's record carries its own events, and only those.
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].message, "mutation failed");
  ASSERT_EQ(lock->events.size(), 1u);
  EXPECT_EQ(lock->events[0].message, "lock taken");
}

// Twelve fields of mixed kinds must keep their call order: signed literals widen to int64, 2u to
// uint64, and empty to monostate.
TEST_F(SpanTest, EventsKeepEveryFieldInOrder) {
  std::vector<std::string> names;
  // The names are built at runtime, so the event receives field names that are not literals.
  for (int i = 0; i < 12; ++i) names.push_back("field_" + std::to_string(i));
  {
    auto s = span("fs:readdir");
    auto entered = s.enter();
    event(Level::Info, kDefaultTarget, "listed",
          {{names[0], 0}, {names[1], "one"}, {names[2], 2u}, {names[3], 3.5}, {names[4], true}, {names[5], empty},
           {names[6], 6}, {names[7], "seven"}, {names[8], 8}, {names[9], "nine"}, {names[10], 10},
           {names[11], "eleven"}});
  }
  const Fields expected = {{"field_0", std::int64_t{0}},  {"field_1", std::string("one")},
                           {"field_2", std::uint64_t{2}}, {"field_3", 3.5},
                           {"field_4", true},             {"field_5", std::monostate{}},
                           {"field_6", std::int64_t{6}},  {"field_7", std::string("seven")},
                           {"field_8", std::int64_t{8}},  {"field_9", std::string("nine")},
                           {"field_10", std::int64_t{10}}, {"field_11", std::string("eleven")}};
  auto closed = capture->span_named("fs:readdir");
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->events.size(), 1u);
  const auto& kept = closed->events[0].fields;
  ASSERT_EQ(kept.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kept[i].name, expected[i].name);
    EXPECT_EQ(kept[i].value, expected[i].value) << expected[i].name;
  }
  // The subscriber's copy of the event must carry all twelve fields too, not only the copy kept on
  // the span.
  EXPECT_EQ(capture->event_with_message("listed")->fields.size(), expected.size());
}

// A span that lives as long as the process must not keep everything recorded on it.
TEST_F(SpanTest, EventsPastTheLimitAreDroppedAndCounted) {
  {
    auto s = span("subscription:poll_events");
    auto entered = s.enter();
    // Emits thirty events past the limit. With a limit of N, "change 0" through "change N-1" are
    // kept and the other 30 are counted in dropped_events_count.
    for (std::size_t i = 0; i < kMaxEventsPerSpan + 30; ++i) {
      event(Level::Info, kDefaultTarget, "change " + std::to_string(i));
    }
  }
  auto closed = capture->span_named("subscription:poll_events");
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->events.size(), kMaxEventsPerSpan);
  EXPECT_EQ(closed->events.front().message, "change 0");
  EXPECT_EQ(closed->events.back().message, "change " + std::to_string(kMaxEventsPerSpan - 1));
  EXPECT_EQ(closed->dropped_events_count, 30u);
  // Subscribers still see every event as it happens.
  EXPECT_EQ(capture->events().size(), kMaxEventsPerSpan + 30);
}

// Only fields that hold a value count against kMaxAttributesPerSpan. "declared" uses a slot from
// the start and "empty" does not. Trace with a limit of N: declared plus f0 through f(N-2) fill N
// slots and f(N-1) is dropped; replacing declared and f0 is kept; giving "empty" its first value
// is dropped. That makes 2 dropped and N valued.
TEST_F(SpanTest, AttributesPastTheLimitAreDroppedAndCounted) {
  {
    auto s = span("fs:many", {{"declared", 1}, {"empty", empty}});
    for (std::size_t i = 0; i < kMaxAttributesPerSpan; ++i) s.record("f" + std::to_string(i), i);
    s.record("declared", 2);  // replaces a value: always kept
    s.record("f0", "again");
    s.record("empty", 3);     // a new value past the limit
  }
  auto closed = capture->span_named("fs:many");
  ASSERT_TRUE(closed);
  std::size_t valued = 0;
  for (const auto& f : closed->fields) valued += std::holds_alternative<std::monostate>(f.value) ? 0 : 1;
  EXPECT_EQ(valued, kMaxAttributesPerSpan);
  EXPECT_EQ(*find_field(*closed, "declared"), FieldValue(std::int64_t{2}));
  EXPECT_EQ(*find_field(*closed, "f0"), FieldValue(std::string("again")));
  EXPECT_EQ(*find_field(*closed, "empty"), FieldValue(std::monostate{}));
  // f(N-2) is the last new field that fits, because "declared" already holds one of the N slots.
  const std::string last_kept = "f" + std::to_string(kMaxAttributesPerSpan - 2);
  ASSERT_NE(find_field(*closed, last_kept), nullptr);
  EXPECT_EQ(find_field(*closed, "f" + std::to_string(kMaxAttributesPerSpan - 1)), nullptr);
  EXPECT_EQ(closed->dropped_attributes_count, 2u);  // the last new field and "empty"
}

// Accepts one target prefix at or above a level, as the program's level filter does.
class FilteringSink : public CaptureSink {
 public:
  // A prefix match means a filter on "vorn_fuse" also accepts "vorn_fuse::gql_api".
  FilteringSink(std::string target, Level level) : target_(std::move(target)), level_(level) {}
  // Spans are created at Info, so a Warn filter rejects the span but still accepts the warning
  // event.
  bool enabled(std::string_view target, Level level) const override {
    return target.starts_with(target_) && level >= level_;
  }

 private:
  std::string target_;
  Level level_;
};

// A rejected span converts to false, and entering it sets no current context. Events pass or fail
// the filter on their own, and a kept span holds only the events the filter let through.
TEST(SpanFilter, RejectedSpansAreInertAndRejectedEventsAreDropped) {
  const struct {
    const char* label;
    std::string filter_target;
    Level filter_level;
    bool span_kept;
    bool warn_kept;
    bool debug_kept;
  } cases[] = {
      {"info filter", "vorn_fuse", Level::Info, true, true, false},
      {"debug filter", "vorn_fuse", Level::Debug, true, true, true},
      {"warn filter rejects info spans", "vorn_fuse", Level::Warn, false, true, false},
      {"other target", "hyper", Level::Trace, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sink = std::make_shared<FilteringSink>(c.filter_target, c.filter_level);
    // The subscriber is replaced for each case and reset to nullptr before the checks, so every
    // case starts clean.
    set_global_subscriber(sink);
    {
      auto s = span("fs:open");
      EXPECT_EQ(static_cast<bool>(s), c.span_kept);
      auto entered = s.enter();
      EXPECT_EQ(current_span_context().has_value(), c.span_kept);
      event(Level::Warn, kDefaultTarget, "warned");
      event(Level::Debug, kDefaultTarget, "debugged");
    }
    set_global_subscriber(nullptr);
    EXPECT_EQ(sink->span_named("fs:open").has_value(), c.span_kept);
    EXPECT_EQ(sink->event_with_message("warned").has_value(), c.warn_kept);
    EXPECT_EQ(sink->event_with_message("debugged").has_value(), c.debug_kept);
    if (c.span_kept) {
      auto closed = sink->span_named("fs:open");
      // Example: the debug filter keeps both events, so the span holds 2; the info filter keeps
      // only the warning, so it holds 1.
      EXPECT_EQ(closed->events.size(), std::size_t{c.warn_kept} + std::size_t{c.debug_kept});
    }
  }
}

// With no subscriber, span, enter, record and event are all inert: the span is false, its id is 0,
// there is no current span, and nothing is allocated on this thread.
TEST(NoSubscriber, NothingIsRecordedAndNothingIsAllocated) {
  set_global_subscriber(nullptr);
  // The text is long enough that copying it would need heap memory beyond small-string storage.
  const std::string path = "/some/rather/long/path/that/would/not/fit/in/a/small/string";
  // The baseline is taken after path is built, so only the tracing calls are measured.
  const std::size_t before = t_allocations;
  {
    auto s = span("fs:read", {{"ino", 1}, {"path", path}, {"error", empty}});
    auto entered = s.enter();
    s.record("error", 5);
    event(Level::Error, kDefaultTarget, "read failed", {{"path", path}});
    EXPECT_FALSE(s);
    EXPECT_EQ(s.id(), 0u);
    EXPECT_FALSE(current_span_context());
    EXPECT_FALSE(current_span());
  }
  EXPECT_EQ(t_allocations, before);

  // A subscriber that declines the target costs no allocation either.
  auto sink = std::make_shared<FilteringSink>("elsewhere", Level::Trace);
  set_global_subscriber(sink);
  { auto warm = span("test:warm"); }  // the first call fills this thread's cache
  // The baseline comes after the warm-up, so the one-time cache fill is not counted.
  const std::size_t declined_before = t_allocations;
  {
    auto s = span("fs:read", {{"path", path}});
    auto entered = s.enter();
    event(Level::Error, kDefaultTarget, "read failed", {{"path", path}});
  }
  EXPECT_EQ(t_allocations, declined_before);
  set_global_subscriber(nullptr);
  // Declined spans and events must leave the sink empty.
  EXPECT_TRUE(sink->spans().empty());
  EXPECT_TRUE(sink->events().empty());
}

// A span reports its close to the subscriber that was installed when it was created, even after
// the global subscriber has changed.
TEST(SubscriberReplacement, OpenSpansReportToTheSubscriberTheyStartedWith) {
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  set_global_subscriber(first);
  auto s = span("test:long");
  set_global_subscriber(second);
  { auto t = span("test:short"); }
  // Dropping the handle here closes test:long after the switch, yet it still goes to first.
  s = Span{};
  set_global_subscriber(nullptr);
  EXPECT_TRUE(first->span_named("test:long"));
  EXPECT_FALSE(first->span_named("test:short"));
  EXPECT_TRUE(second->span_named("test:short"));
  EXPECT_FALSE(second->span_named("test:long"));
}

// busy_ns adds up only the time a span is entered. A span that is never entered reads 0, even
// though it stayed open through the whole sleep.
TEST_F(SpanTest, BusyTimeCountsOnlyWhileEntered) {
  {
    auto never = span("test:never_entered");
    auto used = span("test:entered");
    auto entered = used.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto never = capture->span_named("test:never_entered");
  auto used = capture->span_named("test:entered");
  ASSERT_TRUE(never && used);
  EXPECT_EQ(never->busy_ns, 0u);
  // 1'000'000 ns is the 1 ms sleep, and sleep_for blocks for at least that long.
  EXPECT_GE(used->busy_ns, 1'000'000u);
  EXPECT_LE(never->start, never->end);
  EXPECT_LE(used->start, used->end);
}

// The origin records the source file and line of the span call, plus the name and id of the thread
// that made it.
TEST_F(SpanTest, OriginNamesTheCallSiteAndTheThread) {
  std::thread worker([] {
    // The name is set before the span is created, so the worker's span carries it.
    name_current_thread("fuse-worker-3");
    auto s = span("test:origin");
  });
  worker.join();
  // here + 1 is expected to be the line of the span call just below, so the two lines must stay
  // adjacent.
  const int here = __LINE__;
  { auto s = span("test:main_origin"); }

  auto from_worker = capture->span_named("test:origin");
  auto from_main = capture->span_named("test:main_origin");
  ASSERT_TRUE(from_worker && from_main);
  EXPECT_TRUE(from_main->origin.file.ends_with("span_test.cpp")) << from_main->origin.file;
  EXPECT_EQ(from_main->origin.line, static_cast<std::uint32_t>(here + 1));
  EXPECT_EQ(from_worker->origin.thread_name, "fuse-worker-3");
  EXPECT_NE(from_worker->origin.thread_id, 0u);
  // Spans made on different threads must carry different thread ids.
  EXPECT_NE(from_worker->origin.thread_id, from_main->origin.thread_id);
}

}  // namespace
}  // namespace vorn::tracing
