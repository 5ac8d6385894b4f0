/*
 * Tests Watch channels. Once the sender is dropped, changed() resolves to false for every
 * receiver, including when the drop happens on a thread outside the runtime. Each receiver reports
 * a version once, and sends made before it next runs count as one change. A receiver created by
 * subscribe() starts at the current version.
 */
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "support/test_runtime.hpp"

namespace vorn::async {
namespace {

using boost::asio::awaitable;
using testing::start;

TEST(Watch, DroppingTheSenderWakesEveryWaitingReceiver) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Watch::create(false);
  // Holding the sender in an optional lets the test drop it at a chosen step.
  auto sender = std::make_optional(std::move(tx));
  std::vector<std::optional<bool>> results(3);
  for (auto& r : results) {
    // Each task gets its own copy of rx and writes its result through a reference to its slot in
    // results.
    start(ctx, [&r, copy = rx]() mutable -> awaitable<void> { r = co_await copy.changed(); });
  }
  ctx.poll();
  EXPECT_EQ(results, (std::vector<std::optional<bool>>(3))) << "nothing changed yet";
  sender.reset();
  ctx.run();
  // false from changed() is how a receiver learns the sender is gone, with no new version pending.
  EXPECT_EQ(results, (std::vector<std::optional<bool>>(3, false)));
  EXPECT_FALSE(rx.sender_alive());
  EXPECT_FALSE(rx.value());
}

TEST(Watch, SenderDropOnAnotherThreadWakesReceiversOnTheRuntime) {
  vorn::testing::TestRuntime rt;
  auto [tx, rx] = Watch::create(false);
  // The sender is moved into a local inside the thread and destroyed there, so the drop happens
  // off the runtime's threads.
  std::thread dropper([sender = std::move(tx)]() mutable { auto gone = std::move(sender); });
  rt.run_tasks(4, [&rx](int) -> awaitable<void> {
    auto copy = rx;
    // The loop ends only when changed() yields false, so the test finishes only if the
    // cross-thread drop wakes all four receivers.
    while (co_await copy.changed()) {
    }
  });
  dropper.join();
}

// Each receiver sees each version once; a change made before the sender went is still
// reported before the end.
TEST(Watch, ReceiversSeeEachChangeOnceAndTheEndAfterIt) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Watch::create(false);
  auto sender = std::make_optional(std::move(tx));
  std::vector<std::string> log;
  start(ctx, [&]() -> awaitable<void> {
    while (co_await rx.changed()) log.push_back(rx.value() ? "true" : "false");
    log.push_back("end");
  });
  ctx.poll();
  sender->send(true);
  ctx.poll();
  // The receiver already consumed the version from send(true), so nothing is pending.
  EXPECT_FALSE(rx.has_changed());
  sender->send(false);
  sender->send(true);  // two sends before the receiver runs count as one change
  auto late = sender->subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new receiver starts at the current version";
  sender.reset();
  ctx.run();
  // The first send logs "true". The false-then-true pair is reported once as the current value
  // "true". The drop then ends the loop with "end".
  EXPECT_EQ(log, (std::vector<std::string>{"true", "true", "end"}));
}

}  // namespace
}  // namespace vorn::async
