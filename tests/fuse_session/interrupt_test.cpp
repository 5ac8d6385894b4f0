// The kernel's interrupt against a request's own answer: exactly one of them reaches the device,
// only a dying caller's request is answered by the interrupt, and nothing stays registered once a
// request is answered.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "fuse/session/interrupts.hpp"
#include "fuse/session/reply.hpp"
#include "fuse_session/wire.hpp"
#include "support/eventually.hpp"

namespace vorn::fuse_session {
namespace {

using testing::header_of;
using testing::PipeChannel;

constexpr uint64_t kUnique = 0x42;
constexpr uint32_t kDying = 1111;
constexpr uint32_t kAlive = 2222;

bool only_kDying_dies(uint32_t tid) { return tid == kDying; }

constexpr uint32_t kKilledLater = 3333;
std::atomic<bool> killed_later_is_dying{false};
bool kKilledLater_dies_once_killed(uint32_t tid) { return tid == kKilledLater && killed_later_is_dying.load(); }

struct Exchange {
  std::string name;
  uint32_t caller;
  // What happens to the request, in order: "interrupt", "answer", "drop".
  std::vector<std::string> steps;
  // The one message the device gets: its error (0 for the request's own success answer).
  int32_t sent_error;
};

class InterruptExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(InterruptExchange, TheDeviceGetsExactlyOneAnswer) {
  const Exchange& c = GetParam();
  PipeChannel pipe(nullptr, only_kDying_dies);
  std::optional<ReplyEmpty> reply(ReplyEmpty(pipe.channel, kUnique));
  reply->allow_interrupt(c.caller);
  EXPECT_EQ(pipe.connection->interrupts().size(), 1u);
  for (const std::string& step : c.steps) {
    if (step == "interrupt") pipe.connection->interrupts().interrupt(kUnique);
    if (step == "answer") reply->ok();
    if (step == "drop") reply.reset();
  }
  auto sent = pipe.next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(header_of(*sent).unique, kUnique);
  EXPECT_EQ(header_of(*sent).error, c.sent_error);
  EXPECT_FALSE(pipe.next().has_value()) << "a second answer reached the device";
  EXPECT_EQ(pipe.connection->interrupts().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, InterruptExchange,
    ::testing::Values(Exchange{"dying_caller_interrupted_then_answered", kDying, {"interrupt", "answer"}, -EINTR},
                      Exchange{"dying_caller_interrupted_then_dropped", kDying, {"interrupt", "drop"}, -EINTR},
                      Exchange{"interrupted_twice", kDying, {"interrupt", "interrupt", "answer"}, -EINTR},
                      Exchange{"answered_then_interrupted", kDying, {"answer", "interrupt"}, 0},
                      Exchange{"living_caller_waits_for_the_answer", kAlive, {"interrupt", "answer"}, 0},
                      Exchange{"living_caller_dropped_gets_eio", kAlive, {"interrupt", "drop"}, -EIO}),
    [](const auto& info) { return info.param.name; });

TEST(InterruptClaim, AnOwnerThatMustKnowLearnsThatTheInterruptAnswered) {
  PipeChannel pipe(nullptr, only_kDying_dies);
  ReplyOpen interrupted(pipe.channel, 1);
  interrupted.allow_interrupt(kDying);
  pipe.connection->interrupts().interrupt(1);
  EXPECT_FALSE(interrupted.claim());
  EXPECT_FALSE(interrupted.pending());

  ReplyOpen kept(pipe.channel, 2);
  kept.allow_interrupt(kDying);
  ASSERT_TRUE(kept.claim());
  pipe.connection->interrupts().interrupt(2);  // too late: the owner answers
  kept.direct_io(9);

  auto first = pipe.next();
  auto second = pipe.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(header_of(*first).unique, 1u);
  EXPECT_EQ(header_of(*first).error, -EINTR);
  EXPECT_EQ(header_of(*second).unique, 2u);
  EXPECT_EQ(header_of(*second).error, 0);
  EXPECT_FALSE(pipe.next().has_value());
}

TEST(InterruptClaim, AnInterruptOfARequestNotRegisteredAnswersNothing) {
  PipeChannel pipe(nullptr, only_kDying_dies);
  ReplyEmpty plain(pipe.channel, 5);  // never made interruptible
  pipe.connection->interrupts().interrupt(5);
  pipe.connection->interrupts().interrupt(6);  // no such request
  EXPECT_FALSE(pipe.next().has_value());
  plain.ok();
  auto sent = pipe.next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(header_of(*sent).error, 0);
}

// Another worker may read the interrupt before the worker that read the request registers it.
TEST(InterruptClaim, AnInterruptReadBeforeItsRequestWasRegisteredStillCounts) {
  PipeChannel pipe(nullptr, only_kDying_dies);
  pipe.connection->interrupts().interrupt(3);
  pipe.connection->interrupts().interrupt(4);
  ReplyData dying(pipe.channel, 3);
  dying.allow_interrupt(kDying);
  auto sent = pipe.next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(header_of(*sent).unique, 3u);
  EXPECT_EQ(header_of(*sent).error, -EINTR);
  dying.data({});

  ReplyData living(pipe.channel, 4);
  living.allow_interrupt(kAlive);
  EXPECT_FALSE(pipe.next().has_value());
  living.data({});
  sent = pipe.next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(header_of(*sent).unique, 4u);
  EXPECT_EQ(header_of(*sent).error, 0);
  EXPECT_FALSE(pipe.next().has_value());
  EXPECT_EQ(pipe.connection->interrupts().size(), 0u);
}

// The kernel interrupts a request once: a caller that lived through that signal and is killed
// afterwards sends no second interrupt, and must not wait for the work all the same.
TEST(InterruptClaim, ACallerKilledAfterTheInterruptItLivedThroughIsAnsweredOnce) {
  killed_later_is_dying = false;
  PipeChannel pipe(nullptr, kKilledLater_dies_once_killed);
  ReplyData held(pipe.channel, 8);
  held.allow_interrupt(kKilledLater);
  pipe.connection->interrupts().interrupt(8);
  EXPECT_FALSE(pipe.next().has_value()) << "a living caller was answered";
  killed_later_is_dying = true;
  std::optional<std::vector<std::byte>> sent;
  ASSERT_TRUE(vorn::testing::eventually([&] { return (sent = pipe.next()).has_value(); }))
      << "the killed caller still waits for the work";
  EXPECT_EQ(header_of(*sent).unique, 8u);
  EXPECT_EQ(header_of(*sent).error, -EINTR);
  EXPECT_EQ(pipe.connection->interrupts().size(), 0u);
  held.data({});
  EXPECT_FALSE(pipe.next().has_value()) << "a second answer reached the device";
}

TEST(CallerState, ALivingThreadIsNeitherDyingNorExitingAndNeitherIsAnUnknownOne) {
  EXPECT_FALSE(caller_is_dying(static_cast<uint32_t>(::gettid())));
  EXPECT_FALSE(caller_exits_by_signal(static_cast<uint32_t>(::gettid())));
  EXPECT_FALSE(caller_is_dying(0));
  EXPECT_FALSE(caller_exits_by_signal(0));
}

}  // namespace
}  // namespace vorn::fuse_session
