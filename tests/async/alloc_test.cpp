// The node table's read lock is taken on every cached lookup: taking and releasing it
// uncontended must not reach the heap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/async_mutex.hpp"
#include "async/async_rw_lock.hpp"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::async {
namespace {

using boost::asio::awaitable;

TEST(UncontendedLocking, AllocatesNothing) {
  boost::asio::io_context ctx;
  AsyncRwLock<int> lock(0);
  AsyncMutex<int> mutex(0);
  long counted = -1;
  boost::asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        auto round = [&]() -> awaitable<void> {
          { auto g = co_await lock.read(); }
          { auto g = co_await lock.write(); ++*g; }
          { auto g = co_await mutex.lock(); ++*g; }
        };
        co_await round();  // the first round fills the per-thread frame cache
        counting = true;
        allocations = 0;
        for (int i = 0; i < 100; ++i) {
          { auto g = co_await lock.read(); }
          { auto g = co_await lock.write(); ++*g; }
          { auto g = co_await mutex.lock(); ++*g; }
        }
        counting = false;
        counted = allocations;
      },
      boost::asio::detached);
  ctx.run();
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(*lock.try_read().value(), 101);
}

}  // namespace
}  // namespace vorn::async
