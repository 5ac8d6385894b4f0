/*
 * Tests the bounded multi-sender channel. A full queue holds senders back until the receiver
 * takes, and the queue still drains after the last sender goes, then gives nullopt. A failed send
 * hands its value back, and items from many producers on separate threads arrive once each, in
 * each producer's order.
 */
#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "support/test_runtime.hpp"

namespace vorn::async {
namespace {

using boost::asio::awaitable;
using testing::start;

TEST(Channel, FullQueueHoldsSendersBackUntilTheReceiverTakes) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Channel<int>::create(2);
  std::vector<int> sent;
  // The task holds its own copy of the sender while tx stays alive in the test, so the channel
  // never closes here.
  start(ctx, [&, tx = tx]() mutable -> awaitable<void> {
    for (int v = 1; v <= 4; ++v) {
      auto r = co_await tx.send(v);
      EXPECT_TRUE(r);
      sent.push_back(v);
    }
  });
  ctx.poll();
  EXPECT_EQ(sent, (std::vector<int>{1, 2})) << "capacity 2: the third send waits";

  std::vector<int> received;
  start(ctx, [&]() -> awaitable<void> {
    received.push_back(*co_await rx.recv());
  });
  ctx.poll();
  EXPECT_EQ(received, (std::vector<int>{1}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3})) << "one slot freed, one send resumed";

  start(ctx, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) received.push_back(*co_await rx.recv());
  });
  // Run rather than poll: the fourth send still has to resume once the receiver frees another
  // slot.
  ctx.run();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Channel, ReceiverDrainsWhatIsQueuedAfterTheLastSenderGoes) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Channel<std::string>::create(4);
  std::vector<std::optional<std::string>> got;
  start(ctx, [&, tx = std::move(tx)]() mutable -> awaitable<void> {
    auto copy = tx;  // the channel stays open while any copy lives
    EXPECT_TRUE(co_await tx.send("a"));
    EXPECT_TRUE(co_await copy.send("b"));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await copy.send("c"));
  });
  ctx.run();
  // Restart is needed because run returned when the context ran out of work.
  ctx.restart();
  // The receiver starts only after every sender is gone. The three queued values come out in send
  // order, and each later recv gives nullopt instead of waiting.
  start(ctx, [&, rx = std::move(rx)]() mutable -> awaitable<void> {
    for (int i = 0; i < 5; ++i) got.push_back(co_await rx.recv());
  });
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", "c", std::nullopt, std::nullopt}));
}

TEST(Channel, ReceiverWaitingOnAnEmptyQueueEndsWhenTheLastSenderGoes) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Channel<int>::create(1);
  auto second = tx;
  bool ended = false;
  start(ctx, [&]() -> awaitable<void> {
    // A recv on an empty queue parks and ends with no value only when the last sender is
    // destroyed.
    ended = !(co_await rx.recv()).has_value();
  });
  ctx.poll();
  { auto drop = std::move(tx); }
  // The second sender still holds the channel open, so the parked recv stays suspended.
  ctx.poll();
  EXPECT_FALSE(ended) << "one sender is still alive";
  { auto drop = std::move(second); }
  ctx.run();
  EXPECT_TRUE(ended);
}

// The value of a failed send comes back whole (a move-only value proves it is not copied).
enum class DropReceiver { BeforeTheSend, WhileTheSenderWaits };

struct FailCase {
  const char* name;
  DropReceiver when;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SendAfterReceiverGone : public ::testing::TestWithParam<FailCase> {};

TEST_P(SendAfterReceiverGone, FailsAndHandsTheValueBack) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Channel<std::unique_ptr<int>>::create(1);
  auto receiver = std::make_optional(std::move(rx));
  // With the receiver already gone, both sends fail. Otherwise capacity 1 takes value 1, and value
  // 2 parks until the receiver is reset after the poll.
  if (GetParam().when == DropReceiver::BeforeTheSend) receiver.reset();
  else EXPECT_FALSE(tx.is_closed());

  std::vector<int> failed_values;
  start(ctx, [&]() -> awaitable<void> {
    for (int v = 1; v <= 2; ++v) {
      auto r = co_await tx.send(std::make_unique<int>(v));
      // The error carries the moved-in unique_ptr, so reading through it shows the value came back
      // intact.
      if (!r) failed_values.push_back(*std::move(r).error().value);
    }
  });
  ctx.poll();
  receiver.reset();
  ctx.run();
  if (GetParam().when == DropReceiver::BeforeTheSend) {
    EXPECT_EQ(failed_values, (std::vector<int>{1, 2}));
  } else {
    EXPECT_EQ(failed_values, (std::vector<int>{2})) << "the first went into the queue";
  }
  // In both orders, the sender reports the channel closed once the receiver is gone.
  EXPECT_TRUE(tx.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Moments, SendAfterReceiverGone,
                         ::testing::Values(FailCase{"before_the_send", DropReceiver::BeforeTheSend},
                                           FailCase{"while_the_sender_waits", DropReceiver::WhileTheSenderWaits}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Channel, ManyProducersOnManyThreadsDeliverEveryItemOnceAndInTheirOrder) {
  vorn::testing::TestRuntime rt;
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  // A capacity of 16 against 8 × 2000 items forces producers to park and resume again and again
  // across threads.
  auto [tx, rx] = Channel<std::pair<int, int>>::create(16);
  std::map<int, std::vector<int>> by_producer;
  // Task 0 consumes; the others produce on clones of the sender, then drop them.
  std::vector<std::optional<Channel<std::pair<int, int>>::Sender>> senders;
  for (int p = 0; p < kProducers; ++p) senders.emplace_back(tx);
  { auto drop = std::move(tx); }
  rt.run_tasks(kProducers + 1, [&](int i) -> awaitable<void> {
    if (i == kProducers) {
      while (auto item = co_await rx.recv()) by_producer[item->first].push_back(item->second);
      co_return;
    }
    for (int n = 0; n < kItems; ++n) EXPECT_TRUE(co_await senders[i]->send({i, n}));
    // Without this reset the consumer's recv would never give nullopt and its loop would not end.
    senders[i].reset();
  });
  ASSERT_EQ(by_producer.size(), static_cast<std::size_t>(kProducers));
  std::vector<int> expected(kItems);
  for (int n = 0; n < kItems; ++n) expected[n] = n;
  // Producers may interleave freely, but each producer's items must read exactly 0 to 1999: none
  // lost, duplicated or reordered.
  for (auto& [p, items] : by_producer) EXPECT_EQ(items, expected) << "producer " << p;
}

}  // namespace
}  // namespace vorn::async
