// How tasks resume, are cancelled, spawned and waited for from outside the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "async/async_mutex.hpp"
#include "async/async_rw_lock.hpp"
#include "async/baton.hpp"
#include "async/channel.hpp"
#include "async/notifier.hpp"
#include "async/sleep.hpp"
#include "async/watch.hpp"
#include "runtime.hpp"
#include "support/test_runtime.hpp"
#include "tracing/spawn.hpp"

namespace vorn::async {
namespace {

using boost::asio::awaitable;
using testing::start;

// A wait that suspends until `release` runs; state is shared by both closures.
struct Blocked {
  std::function<awaitable<void>()> wait;
  std::function<awaitable<void>()> release;
};

struct WaitCase {
  const char* name;
  std::function<Blocked()> make;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

Blocked lock_read_behind_writer() {
  auto lock = std::make_shared<AsyncRwLock<int>>(0);
  auto held = std::make_shared<std::optional<AsyncRwLock<int>::WriteGuard>>(lock->try_write());
  return {[lock]() -> awaitable<void> { co_await lock->read(); },
          [held]() -> awaitable<void> { held->reset(); co_return; }};
}

Blocked lock_write_behind_reader() {
  auto lock = std::make_shared<AsyncRwLock<int>>(0);
  auto held = std::make_shared<std::optional<AsyncRwLock<int>::ReadGuard>>(lock->try_read());
  return {[lock]() -> awaitable<void> { co_await lock->write(); },
          [held]() -> awaitable<void> { held->reset(); co_return; }};
}

Blocked mutex_behind_holder() {
  auto m = std::make_shared<AsyncMutex<int>>(0);
  auto held = std::make_shared<std::optional<AsyncMutex<int>::Guard>>(m->try_lock());
  return {[m]() -> awaitable<void> { co_await m->lock(); },
          [held]() -> awaitable<void> { held->reset(); co_return; }};
}

Blocked notifier_wait() {
  auto n = std::make_shared<Notifier>();
  return {[n]() -> awaitable<void> { co_await n->prepare().wait(); },
          [n]() -> awaitable<void> { n->notify_all(); co_return; }};
}

Blocked channel_recv_on_empty() {
  auto ch = std::make_shared<std::pair<Channel<int>::Sender, Channel<int>::Receiver>>(Channel<int>::create(1));
  return {[ch]() -> awaitable<void> { EXPECT_EQ(co_await ch->second.recv(), 1); },
          [ch]() -> awaitable<void> { EXPECT_TRUE(co_await ch->first.send(1)); }};
}

Blocked channel_send_on_full() {
  auto ch = std::make_shared<std::pair<Channel<int>::Sender, Channel<int>::Receiver>>(Channel<int>::create(1));
  boost::asio::io_context filler;
  start(filler, [ch]() -> awaitable<void> { EXPECT_TRUE(co_await ch->first.send(1)); });
  filler.run();
  return {[ch]() -> awaitable<void> { EXPECT_TRUE(co_await ch->first.send(2)); },
          [ch]() -> awaitable<void> { EXPECT_EQ(co_await ch->second.recv(), 1); }};
}

Blocked watch_changed() {
  auto w = std::make_shared<std::pair<Watch::Sender, Watch::Receiver>>(Watch::create(false));
  return {[w]() -> awaitable<void> { EXPECT_TRUE(co_await w->second.changed()); },
          [w]() -> awaitable<void> { w->first.send(true); co_return; }};
}

Blocked watch_sender_dropped() {
  auto tx = std::make_shared<std::optional<Watch::Sender>>();
  auto [sender, receiver] = Watch::create(false);
  tx->emplace(std::move(sender));
  auto rx = std::make_shared<Watch::Receiver>(receiver);
  return {[rx]() -> awaitable<void> { EXPECT_FALSE(co_await rx->changed()); },
          [tx]() -> awaitable<void> { tx->reset(); co_return; }};
}

Blocked baton_handed_over() {
  auto turn = std::make_shared<Baton>();
  return {[turn]() -> awaitable<void> { co_await turn->wait(); },
          [turn]() -> awaitable<void> { turn->post(); co_return; }};
}

const WaitCase kWaits[] = {
    {"rw_lock_read", lock_read_behind_writer},
    {"rw_lock_write", lock_write_behind_reader},
    {"mutex", mutex_behind_holder},
    {"notifier", notifier_wait},
    {"channel_recv", channel_recv_on_empty},
    {"channel_send", channel_send_on_full},
    {"watch_changed", watch_changed},
    {"watch_sender_dropped", watch_sender_dropped},
    {"baton", baton_handed_over},
};

class Resumption : public ::testing::TestWithParam<WaitCase> {};

// The waiter runs on a strand; the releaser does not. Resuming inline on the releaser's stack
// would leave the waiter outside its strand (and outside any executor wrapper it carries).
TEST_P(Resumption, WakesTheWaiterThroughItsOwnExecutor) {
  boost::asio::io_context ctx;
  auto strand = boost::asio::make_strand(ctx);
  Blocked b = GetParam().make();
  std::string log;
  start(strand, [&]() -> awaitable<void> {
    co_await b.wait();
    log += strand.running_in_this_thread() ? "waiter-on-strand " : "waiter-off-strand ";
  });
  ctx.poll();
  ASSERT_EQ(log, "") << "the wait must block until released";
  start(ctx, [&]() -> awaitable<void> {
    co_await b.release();
    log += "releaser ";
  });
  ctx.run();
  EXPECT_EQ(log, "releaser waiter-on-strand ");
}

INSTANTIATE_TEST_SUITE_P(Waits, Resumption, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

awaitable<void> wait_and_mark(Blocked& b, std::promise<void>& ran) {
  co_await b.wait();
  ran.set_value();
}

// Releases, then stays in the same step, its thread busy, until the woken task has run or a
// bound has passed; `ran_beside` tells which.
awaitable<void> release_and_stay_busy(Blocked& b, std::shared_future<void> woken_ran, std::promise<bool>& ran_beside) {
  co_await b.release();
  ran_beside.set_value(woken_ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
}

class WakeUp : public ::testing::TestWithParam<WaitCase> {};

// Tasks on a runtime of two threads: the waiter is woken while the task that woke it goes on in
// the same step. The woken task must run on the idle thread meanwhile, not wait for the waker's
// thread to come free.
TEST_P(WakeUp, RunsOnAnIdleThreadWhileTheWakerGoesOn) {
  boost::asio::io_context ctx(2);
  auto work = boost::asio::make_work_guard(ctx);
  Blocked b = GetParam().make();
  std::promise<void> woken_ran;
  std::shared_future<void> woken = woken_ran.get_future().share();
  tracing::spawn_detached(ctx.get_executor(), wait_and_mark(b, woken_ran));
  ctx.poll();  // on this thread, before any runtime thread: the waiter parks
  ASSERT_NE(woken.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the wait must block until released";

  std::promise<bool> ran_beside;
  auto beside = ran_beside.get_future();
  tracing::spawn_detached(ctx.get_executor(), release_and_stay_busy(b, woken, ran_beside));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  EXPECT_TRUE(beside.get()) << "the woken task waited for the thread of the task that woke it";
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Waits, WakeUp, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

// Losing a race (||) cancels a wait: it ends at once, leaves no stale registration behind (a
// later release finds nothing to wake), and the primitive keeps working.
class Cancellation : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Cancellation, LosingARaceEndsTheWaitAndLeavesThePrimitiveUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context ctx;
  Blocked b = GetParam().make();
  Notifier trigger;
  std::optional<std::size_t> winner;
  start(ctx, [&]() -> awaitable<void> {
    auto w = trigger.prepare();
    auto r = co_await (b.wait() || w.wait());
    winner = r.index();
  });
  ctx.poll();
  ASSERT_FALSE(winner);
  trigger.notify_all();
  ctx.run();
  ASSERT_EQ(winner, 1u);

  // A fresh wait is served by the release as if the cancelled one had never been there.
  ctx.restart();
  bool served = false;
  start(ctx, [&]() -> awaitable<void> {
    co_await b.wait();
    served = true;
  });
  ctx.poll();
  start(ctx, [&]() -> awaitable<void> { co_await b.release(); });
  ctx.run();
  EXPECT_TRUE(served);
}

INSTANTIATE_TEST_SUITE_P(Waits, Cancellation,
                         ::testing::Values(WaitCase{"notifier", notifier_wait},
                                           WaitCase{"channel_recv", channel_recv_on_empty},
                                           WaitCase{"channel_send", channel_send_on_full},
                                           WaitCase{"watch_changed", watch_changed},
                                           WaitCase{"watch_sender_dropped", watch_sender_dropped}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SleepFor, LosingARaceEndsTheSleepEarly) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context ctx;
  Notifier trigger;
  std::optional<std::size_t> winner;
  start(ctx, [&]() -> awaitable<void> {
    auto w = trigger.prepare();
    auto r = co_await (sleep_for(std::chrono::hours(1)) || w.wait());
    winner = r.index();
  });
  ctx.poll();
  trigger.notify_all();
  ctx.run();
  EXPECT_EQ(winner, 1u);
}

// A detached task that throws ends alone: the runtime thread and the other tasks go on. (The
// error event it leaves is the tracing tests' concern.)
TEST(SpawnDetached, ATaskThatThrowsEndsAlone) {
  boost::asio::io_context ctx;
  bool neighbour_ran = false;
  tracing::spawn_detached(ctx.get_executor(), []() -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  tracing::spawn_detached(ctx.get_executor(), [](bool& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(neighbour_ran));
  EXPECT_NO_THROW(ctx.run());
  EXPECT_TRUE(neighbour_ran);
}

awaitable<int> doubled_after_yield(int v) {
  co_await testing::yield();
  co_return v * 2;
}

awaitable<int> failing_task() {
  co_await testing::yield();
  throw std::runtime_error("task failed");
}

TEST(RunBlocking, PlainThreadsWaitForResultsOnTheRuntime) {
  vorn::testing::TestRuntime rt;
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<long> sums(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) sums[t] += tracing::run_blocking(rt.executor(), doubled_after_yield(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sums[t], 2L * (t * 1000L * kCalls + kCalls * (kCalls - 1) / 2));
}

TEST(RunBlocking, RethrowsTheTaskErrorAndAcceptsOtherExecutorTypes) {
  vorn::testing::TestRuntime rt;
  EXPECT_THROW(tracing::run_blocking(rt.executor(), failing_task()), std::runtime_error);
  auto strand = boost::asio::make_strand(rt.context());
  bool on_strand = false;
  tracing::run_blocking(strand, [&]() -> awaitable<void> {
    co_await testing::yield();
    on_strand = strand.running_in_this_thread();
  }());
  EXPECT_TRUE(on_strand);
}

}  // namespace
}  // namespace vorn::async
