/*
 * Tests AsyncRwLock and AsyncMutex. It checks what try_read and try_write grant for each
 * combination of held guard and waiting writer. It checks the order in which queued readers and
 * writers are granted, how guards behave when moved or unlocked twice, and that a release hands
 * off to the waiter through the executor instead of inline. On a multithreaded runtime it checks
 * exact write counts and that no read is torn. The single-threaded tests poll an io_context after
 * each start, so every task is queued at a known point before the holder releases.
 */
#include "async/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>

#include "async/async_mutex.hpp"
#include "runtime.hpp"
#include "support/test_runtime.hpp"

namespace vorn::async {
namespace {

using boost::asio::awaitable;
using testing::start;
using testing::yield;

enum class Held { None, Reader, Writer };

struct TryCase {
  const char* name;
  Held held;
  // When set, a coroutine is left blocked in write(), so the probes below see a queued writer.
  bool writer_waiting;
  bool read_granted;
  bool write_granted;
};
void PrintTo(const TryCase& c, std::ostream* os) { *os << c.name; }

class TryAcquire : public ::testing::TestWithParam<TryCase> {};

TEST_P(TryAcquire, GrantsOnlyWhatTheStateAllows) {
  const TryCase& c = GetParam();
  boost::asio::io_context ctx;
  AsyncRwLock<int> lock(7);
  std::optional<AsyncRwLock<int>::ReadGuard> reader;
  std::optional<AsyncRwLock<int>::WriteGuard> writer;
  if (c.held == Held::Reader) reader = lock.try_read();
  if (c.held == Held::Writer) writer = lock.try_write();
  bool waiting_writer_done = false;
  if (c.writer_waiting) {
    start(ctx, [&]() -> awaitable<void> {
      auto g = co_await lock.write();
      waiting_writer_done = true;
    });
    // poll runs the writer until it suspends inside write(), queued behind the held guard.
    ctx.poll();
    ASSERT_FALSE(waiting_writer_done);
  }

  {
    // A queued writer blocks new readers even while only readers hold the lock; see
    // "reader_holds_writer_waits".
    auto r = lock.try_read();
    EXPECT_EQ(r.has_value(), c.read_granted);
    // Each probe's guard lives only in its own block, so the read probe has released before the
    // write probe runs.
    if (r) {
      EXPECT_EQ(**r, 7);
    }
  }
  {
    auto w = lock.try_write();
    EXPECT_EQ(w.has_value(), c.write_granted);
  }

  // Releasing the held guard lets run() grant the queued writer, if there is one. Its guard then
  // ends with its coroutine.
  reader.reset();
  writer.reset();
  ctx.run();
  EXPECT_EQ(waiting_writer_done, c.writer_waiting);
  // This succeeds only if every guard taken above has been released, including the waiting
  // writer's.
  EXPECT_TRUE(lock.try_write().has_value()) << "every guard released";
}

INSTANTIATE_TEST_SUITE_P(States, TryAcquire,
                         ::testing::Values(TryCase{"free", Held::None, false, true, true},
                                           TryCase{"held_by_reader", Held::Reader, false, true, false},
                                           TryCase{"held_by_writer", Held::Writer, false, false, false},
                                           TryCase{"reader_holds_writer_waits", Held::Reader, true, false, false},
                                           TryCase{"writer_holds_writer_waits", Held::Writer, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tasks queue in the given order while `holder` holds the lock; each logs "+Xn" when it gets
// the lock, lets the others run once, then logs "-Xn" and releases.
struct OrderCase {
  const char* name;
  char holder;
  const char* queue;
  const char* expected;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class GrantOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(GrantOrder, FollowsArrivalWithWriterPreference) {
  const OrderCase& c = GetParam();
  boost::asio::io_context ctx;
  AsyncRwLock<int> lock(0);
  std::string log;
  std::optional<AsyncRwLock<int>::ReadGuard> held_read;
  std::optional<AsyncRwLock<int>::WriteGuard> held_write;
  if (c.holder == 'R') held_read = lock.try_read();
  else held_write = lock.try_write();

  const std::string queue = c.queue;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // The number is the 1-based arrival position: queue "WR" gives tags W1 and R2.
    const std::string tag = queue[i] + std::to_string(i + 1);
    if (queue[i] == 'R') {
      start(ctx, [&, tag]() -> awaitable<void> {
        auto g = co_await lock.read();
        log += "+" + tag + " ";
        // The yield lets other tasks granted at the same time log their "+" first. Shared readers
        // therefore show as "+R1 +R2 -R1 -R2".
        co_await yield();
        log += "-" + tag + " ";
      });
    } else {
      start(ctx, [&, tag]() -> awaitable<void> {
        auto g = co_await lock.write();
        log += "+" + tag + " ";
        co_await yield();
        log += "-" + tag + " ";
      });
    }
    // Without this poll, tasks would reach read() or write() in the order the context happens to
    // run them, not in the order of the queue string.
    ctx.poll();  // each task is queued before the next arrives
  }
  EXPECT_EQ(log, "") << "nobody may pass the holder or a waiting writer";

  held_read.reset();
  held_write.reset();
  ctx.run();
  EXPECT_EQ(log, c.expected);
}

// Case "reader_runs_between_writers": the reader holder blocks W1. R2 and R3 then share the lock.
// W4 arrived after them, so it waits for both to release. R5 arrived after W4 and waits for it.
INSTANTIATE_TEST_SUITE_P(
    Queues, GrantOrder,
    ::testing::Values(
        OrderCase{"readers_share_after_writer", 'W', "RR", "+R1 +R2 -R1 -R2 "},
        OrderCase{"waiting_writer_before_later_reader", 'R', "WR", "+W1 -W1 +R2 -R2 "},
        OrderCase{"writers_one_at_a_time", 'W', "WW", "+W1 -W1 +W2 -W2 "},
        OrderCase{"reader_runs_between_writers", 'R', "WRRWR", "+W1 -W1 +R2 +R3 -R2 -R3 +W4 -W4 +R5 -R5 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncRwLockGuard, MovedGuardKeepsTheLockUntilItsLastOwnerReleases) {
  AsyncRwLock<int> lock(1);
  auto first = lock.try_write();
  ASSERT_TRUE(first);
  // This moves the guard out of the optional. Resetting first then destroys only the moved-from
  // shell.
  AsyncRwLock<int>::WriteGuard moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(lock.try_read()) << "the moved-from guard must not release";
  **&moved = 5;
  moved.unlock();
  moved.unlock();  // a second unlock is harmless
  EXPECT_FALSE(moved.owns_lock());
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 5);
}

// The waiter is queued behind the writer before the releaser runs. The log shows unlock()
// schedules the waiter, so the releaser finishes its own step first.
TEST(AsyncRwLockGuard, ReleasingDoesNotRunTheWaiterInline) {
  boost::asio::io_context ctx;
  AsyncRwLock<int> lock(0);
  std::string log;
  auto held = lock.try_write();
  start(ctx, [&]() -> awaitable<void> {
    auto g = co_await lock.read();
    log += "waiter ";
  });
  ctx.poll();
  start(ctx, [&]() -> awaitable<void> {
    held->unlock();
    log += "releaser ";
    co_return;
  });
  ctx.run();
  EXPECT_EQ(log, "releaser waiter ");
}

// Writers bump `a`, let others run, then bump `b`; readers must never see them apart.
struct Pair {
  long a = 0;
  long b = 0;
};

constexpr int kTasks = 32;
constexpr int kRounds = 300;

// Round i of task id reads when (id + i) % 3 == 0 and writes otherwise. A writer bumps a, yields,
// then bumps b, so any reader that got in during that yield would see a != b.
awaitable<void> rw_worker(AsyncRwLock<Pair>& lock, int id, std::atomic<int>& torn) {
  for (int i = 0; i < kRounds; ++i) {
    if ((id + i) % 3 == 0) {
      auto g = co_await lock.read();
      if (g->a != g->b) ++torn;
      co_await yield();
      // The check is repeated after the yield, so a writer slipping in while the read guard is
      // held would also count as torn.
      if (g->a != g->b) ++torn;
    } else {
      auto g = co_await lock.write();
      ++g->a;
      co_await yield();
      ++g->b;
    }
  }
}

awaitable<void> mutex_worker(AsyncMutex<Pair>& m, int, std::atomic<int>& torn) {
  for (int i = 0; i < kRounds; ++i) {
    auto g = co_await m.lock();
    if (g->a != g->b) ++torn;
    ++g->a;
    co_await yield();
    ++g->b;
  }
}

// This counts the rounds that take the write path. Without readers that is 32 × 300 = 9600. With
// readers, 300 is a multiple of 3, so each id reads exactly 100 times and writes 200, giving 6400.
long expected_writes(bool with_readers) {
  long n = 0;
  for (int id = 0; id < kTasks; ++id)
    for (int i = 0; i < kRounds; ++i) n += (!with_readers || (id + i) % 3 != 0) ? 1 : 0;
  return n;
}

TEST(AsyncLocksOnManyThreads, RwLockCountsExactlyAndReadersNeverSeeHalfWrites) {
  vorn::testing::TestRuntime rt;
  AsyncRwLock<Pair> lock;
  std::atomic<int> torn = 0;
  rt.run_tasks(kTasks, [&](int id) { return rw_worker(lock, id, torn); });
  auto g = lock.try_read();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->a, expected_writes(true));
  // b equal to a shows every writer completed both of its bumps.
  EXPECT_EQ((*g)->b, (*g)->a);
  EXPECT_EQ(torn.load(), 0);
}

TEST(AsyncLocksOnManyThreads, MutexCountsExactly) {
  vorn::testing::TestRuntime rt;
  AsyncMutex<Pair> m;
  std::atomic<int> torn = 0;
  rt.run_tasks(kTasks, [&](int id) { return mutex_worker(m, id, torn); });
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  // AsyncMutex serialises every round, so every one of the 9600 rounds writes.
  EXPECT_EQ((*g)->a, expected_writes(false));
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorn::async
