// The current span of tasks: it follows a coroutine across suspensions and runtime threads,
// new tasks start under their starter's span, and run_blocking carries a plain thread's span
// onto the runtime.
#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tracing/capture.hpp"
#include "tracing/dispatch.hpp"
#include "tracing/spawn.hpp"

namespace vorn::tracing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// An io_context run by its own threads, like the program's runtime.
class Runtime {
 public:
  explicit Runtime(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

class TaskTest : public ::testing::Test {
 protected:
  CaptureSink::Installed capture = CaptureSink::install();
};

// A capture sink that also keeps, per span, the order in which it was entered and left.
class EnterExitLog : public CaptureSink {
 public:
  void on_enter(SpanId span) override {
    CaptureSink::on_enter(span);
    add(span, +1);
  }
  void on_exit(SpanId span) override {
    CaptureSink::on_exit(span);
    add(span, -1);
  }
  // +1 for each enter and -1 for each exit of `span`, in order.
  std::vector<int> moves_of(SpanId span) const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& [id, move] : log_)
      if (id == span) out.push_back(move);
    return out;
  }

 private:
  void add(SpanId span, int move) {
    std::lock_guard lock(mutex_);
    log_.emplace_back(span, move);
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<SpanId, int>> log_;
};

struct HopReport {
  SpanId span = 0;
  int mismatches = 0;
  bool hopped = false;
};

TEST_F(TaskTest, EnteredSpanStaysCurrentAcrossSuspensionsAndThreadHops) {
  Runtime runtime(4);
  auto report = run_blocking(runtime.executor(), []() -> awaitable<HopReport> {
    auto s = span("test:hopping");
    auto entered = s.enter();
    HopReport r{s.id()};
    const auto first_thread = std::this_thread::get_id();
    // Resumptions land on any of the four threads; keep going until one lands elsewhere.
    for (int i = 0; i < 2000 && !r.hopped; ++i) {
      co_await pause(std::chrono::microseconds(20));
      r.hopped = std::this_thread::get_id() != first_thread;
      auto ctx = current_span_context();
      if (current_span().id() != s.id() || !ctx || ctx->span_id != s.id()) ++r.mismatches;
    }
    event(Level::Info, kDefaultTarget, "after the hop");
    co_return r;
  }());
  EXPECT_TRUE(report.hopped);
  EXPECT_EQ(report.mismatches, 0);
  EXPECT_EQ(capture->event_with_message("after the hop")->parent, report.span);

  // The runtime threads' own context is untouched once the task's handlers have returned.
  std::vector<std::future<bool>> plain;
  for (int i = 0; i < 8; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    plain.push_back(done->get_future());
    asio::post(runtime.io(), [done] { done->set_value(current_span().is_none()); });
  }
  for (auto& f : plain) EXPECT_TRUE(f.get());
  EXPECT_EQ(capture->entered_balance(), 0);
}

struct ChildView {
  SpanId current_at_start = 0;
  SpanId parent_of_own_span = 0;
};

awaitable<void> child_task(ChildView* view) {
  view->current_at_start = current_span().id();
  auto own = span("test:child_work");
  auto entered = own.enter();
  co_await pause(std::chrono::microseconds(10));
  co_return;
}

TEST_F(TaskTest, SpawnedTaskStartsUnderTheSpawnersSpanAfterTheSpawnerMovedOn) {
  Runtime runtime(1);  // one thread: the child cannot start before the parent suspends
  ChildView view;
  auto child_done = std::make_shared<std::promise<void>>();
  auto ids = run_blocking(runtime.executor(), [](ChildView* view, std::shared_ptr<std::promise<void>> done)
                                                  -> awaitable<std::pair<SpanId, SpanId>> {
    auto ex = co_await asio::this_coro::executor;
    auto parent = span("test:spawner");
    {
      auto entered = parent.enter();
      spawn(ex, child_task(view), [done](std::exception_ptr) { done->set_value(); });
    }
    auto other = span("test:moved_on");
    auto entered = other.enter();
    co_await pause(std::chrono::microseconds(100));
    co_return std::pair{parent.id(), other.id()};
  }(&view, child_done));
  child_done->get_future().get();

  const auto [parent_id, moved_on_id] = ids;
  EXPECT_EQ(view.current_at_start, parent_id);
  EXPECT_NE(view.current_at_start, moved_on_id);

  auto spawner = capture->span_with_id(parent_id);
  auto child = capture->span_named("test:child_work");
  ASSERT_TRUE(spawner && child);
  EXPECT_TRUE(CaptureSink::is_child(*child, *spawner));
  EXPECT_EQ(child->context.trace_id, spawner->context.trace_id);
}

TEST_F(TaskTest, ConcurrentTasksNeverSeeEachOthersSpans) {
  Runtime runtime(4);
  constexpr int kTasks = 4;
  struct Outcome {
    SpanId own = 0;
    int mismatches = 0;
  };
  std::vector<std::promise<Outcome>> results(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    spawn(runtime.executor(), [](int index) -> awaitable<Outcome> {
      auto s = span("test:concurrent", {{"index", index}});
      auto entered = s.enter();
      Outcome o{s.id()};
      for (int step = 0; step < 50; ++step) {
        co_await pause(std::chrono::microseconds(10 * (index + 1)));
        if (current_span().id() != s.id()) ++o.mismatches;
        event(Level::Info, kDefaultTarget, "step", {{"index", index}});
      }
      co_return o;
    }(i), [&results, i](std::exception_ptr, Outcome o) { results[static_cast<std::size_t>(i)].set_value(o); });
  }
  std::vector<Outcome> outcomes;
  for (auto& r : results) outcomes.push_back(r.get_future().get());

  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].mismatches, 0);
  }
  // Started from a thread without a span: each task's span is a root of its own trace.
  auto spans = capture->spans_named("test:concurrent");
  ASSERT_EQ(spans.size(), static_cast<std::size_t>(kTasks));
  for (const auto& s : spans) {
    EXPECT_EQ(s.parent, 0u);
    ASSERT_EQ(s.events.size(), 50u);
    for (const auto& e : s.events) {
      EXPECT_EQ(e.parent, s.context.span_id);
      EXPECT_EQ(*find_field(e, "index"), *find_field(s, "index"));
    }
  }
}

awaitable<SpanId> ranged_part(int part) {
  auto s = span("network:blob.download_part", {{"part", part}});
  auto entered = s.enter();
  for (int i = 0; i <= part; ++i) co_await pause(std::chrono::microseconds(20));
  co_return current_span().id() == s.id() ? s.id() : SpanId{0};
}

TEST_F(TaskTest, JoinedChildTasksNestUnderTheSpanOfTheTaskThatStartedThem) {
  Runtime runtime(4);
  struct Joined {
    SpanId download = 0, sequential = 0, first = 0, second = 0, after_join = 0;
  };
  auto joined = run_blocking(runtime.executor(), []() -> awaitable<Joined> {
    auto ex = co_await asio::this_coro::executor;
    auto download = span("fs:download");
    auto entered = download.enter();
    Joined j{download.id()};
    j.sequential = co_await spawn(ex, ranged_part(0), use_awaitable);
    auto [order, e1, first, e2, second] =
        co_await asio::experimental::make_parallel_group(spawn(ex, ranged_part(1), asio::deferred),
                                                         spawn(ex, ranged_part(2), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    j.first = first;
    j.second = second;
    j.after_join = current_span().id();
    co_return j;
  }());

  EXPECT_EQ(joined.after_join, joined.download);
  auto download = capture->span_with_id(joined.download);
  ASSERT_TRUE(download);
  const SpanId parts[] = {joined.sequential, joined.first, joined.second};
  for (SpanId id : parts) {
    ASSERT_NE(id, 0u) << "a part saw another span as current";
    auto part = capture->span_with_id(id);
    ASSERT_TRUE(part);
    EXPECT_TRUE(CaptureSink::is_child(*part, *download));
  }
  EXPECT_EQ(capture->entered_balance(), 0);
}

TEST_F(TaskTest, RunBlockingCarriesTheCallingThreadsSpanIntoTheCoroutine) {
  Runtime runtime(4);
  SpanContext fuse_ctx;
  std::optional<SpanContext> seen;
  std::thread fuse_worker([&] {
    auto s = span("syscall:read");
    auto entered = s.enter();
    fuse_ctx = *s.context();
    seen = run_blocking(runtime.executor(), []() -> awaitable<std::optional<SpanContext>> {
      co_await pause(std::chrono::microseconds(10));
      auto step = span("fs:read");
      auto entered = step.enter();
      co_return current_span_context();
    }());
    // Back on the plain thread, its own span is current again.
    EXPECT_EQ(current_span().id(), s.id());
  });
  fuse_worker.join();

  auto read = capture->span_named("fs:read");
  ASSERT_TRUE(read && seen);
  EXPECT_EQ(read->parent, fuse_ctx.span_id);
  EXPECT_EQ(seen->span_id, read->context.span_id);
  EXPECT_EQ(seen->trace_id, fuse_ctx.trace_id);
}

TEST_F(TaskTest, RunBlockingRethrowsWhatTheCoroutineThrows) {
  Runtime runtime(2);
  auto failing = []() -> awaitable<int> {
    co_await pause(std::chrono::microseconds(10));
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(run_blocking(runtime.executor(), failing()), std::runtime_error);
  EXPECT_EQ(run_blocking(runtime.executor(), []() -> awaitable<int> { co_return 42; }()), 42);
}

// run_here: a worker runs a short operation itself. Whatever the operation awaits from the
// runtime (here a timer of the runtime's own reactor) resumes it on the worker, under the
// worker's span, and what it throws comes back to the worker.
TEST_F(TaskTest, RunHereRunsEveryStepOnTheCallingThreadUnderItsSpan) {
  Runtime runtime(2);
  asio::steady_timer runtime_timer(runtime.executor(), std::chrono::milliseconds(5));
  struct Steps {
    std::thread::id before;
    std::thread::id after;
    std::optional<SpanContext> inside;
  };
  Steps steps;
  SpanContext worker_ctx;
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    auto s = span("syscall:write");
    auto entered = s.enter();
    worker_ctx = *s.context();
    steps = run_here([](asio::steady_timer& timer) -> awaitable<Steps> {
      Steps seen;
      seen.before = std::this_thread::get_id();
      co_await timer.async_wait(use_awaitable);
      seen.after = std::this_thread::get_id();
      auto step = span("fs:write");
      auto entered = step.enter();
      seen.inside = current_span_context();
      co_return seen;
    }(runtime_timer));
    EXPECT_EQ(current_span().id(), s.id());
  });
  worker.join();

  EXPECT_EQ(steps.before, worker_id);
  EXPECT_EQ(steps.after, worker_id);
  auto write = capture->span_named("fs:write");
  ASSERT_TRUE(write && steps.inside);
  EXPECT_EQ(write->parent, worker_ctx.span_id);
  EXPECT_EQ(steps.inside->trace_id, worker_ctx.trace_id);
}

TEST_F(TaskTest, RunHereRethrowsWhatTheCoroutineThrows) {
  auto failing = []() -> awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(run_here(failing()), std::runtime_error);
  EXPECT_EQ(run_here([]() -> awaitable<int> { co_return 42; }()), 42);
}

TEST_F(TaskTest, InSpanKeepsTheSpanEnteredAcrossTheSubTasksSuspensions) {
  auto log = std::make_shared<EnterExitLog>();
  CaptureSink::Installed installed(log, global_subscriber());
  set_global_subscriber(log);
  Runtime runtime(4);
  struct Seen {
    SpanId outer = 0, step = 0, inside_after_wait = 0, after_step = 0;
  };
  auto seen = run_blocking(runtime.executor(), []() -> awaitable<Seen> {
    Seen seen;
    auto outer = span("network:plinth.get_subtree");
    auto entered = outer.enter();
    seen.outer = outer.id();
    auto step = span("network:plinth.get_subtree.send");
    seen.step = step.id();
    seen.inside_after_wait = co_await in_span(step, []() -> awaitable<SpanId> {
      co_await pause(std::chrono::milliseconds(2));
      co_await pause(std::chrono::microseconds(10));
      co_return current_span().id();
    }());
    seen.after_step = current_span().id();
    co_return seen;
  }());
  EXPECT_EQ(seen.inside_after_wait, seen.step);
  EXPECT_EQ(seen.after_step, seen.outer);

  auto step = log->span_named("network:plinth.get_subtree.send");
  auto outer = log->span_named("network:plinth.get_subtree");
  ASSERT_TRUE(step && outer);
  EXPECT_TRUE(CaptureSink::is_child(*step, *outer));
  EXPECT_LE(step->start, step->end);
  // The step is entered when the sub-task starts and again at each of its two resumptions, and
  // left at each suspension and at its end: a suspended sub-task is not inside its span. (The
  // thread that suspended the task may report its exit just after the thread that resumed it
  // reported the enter, so enters and exits need not alternate strictly.)
  auto expect_left_and_reentered = [&](SpanId id, const char* which) {
    const std::vector<int> moves = log->moves_of(id);
    int depth = 0, enters = 0;
    for (int move : moves) {
      depth += move;
      enters += move > 0 ? 1 : 0;
      EXPECT_GE(depth, 0) << which << " left more often than entered";
    }
    EXPECT_GE(enters, 3) << which;
    EXPECT_EQ(depth, 0) << which;
  };
  expect_left_and_reentered(seen.step, "step");
  // So is the outer span, which the task also leaves while it waits for the sub-task.
  expect_left_and_reentered(seen.outer, "outer");
  EXPECT_EQ(log->entered_balance(), 0);
}

TEST_F(TaskTest, ExceptionOfADetachedTaskIsAnErrorEventUnderItsSpawnersSpan) {
  Runtime runtime(1);  // handlers run in order: the detached task ends before the next one starts
  SpanId spawner_id = 0;
  {
    auto s = span("test:spawner");
    auto entered = s.enter();
    spawner_id = s.id();
    spawn_detached(runtime.executor(), []() -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
  }
  run_blocking(runtime.executor(), []() -> awaitable<void> { co_return; }());

  auto failure = capture->event_with_message("task ended with an exception");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->level, Level::Error);
  EXPECT_EQ(failure->parent, spawner_id);
  EXPECT_EQ(*find_field(*failure, "error"), FieldValue(std::string("boom")));
}

}  // namespace
}  // namespace vorn::tracing
