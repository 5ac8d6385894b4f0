#include "fuse/passthrough_registry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace vorn::fuse {
namespace {

// Stands in for a kernel registration: counts how many are alive.
struct FakeRegistration {
  explicit FakeRegistration(int* alive) : alive(alive) { ++*alive; }
  ~FakeRegistration() { --*alive; }
  int* alive;
};

using Registry = BasicPassthroughRegistry<FakeRegistration, int>;

class PassthroughRegistryTest : public ::testing::Test {
 protected:
  Registry::Register registers() {
    return [this]() -> Expected<Registry::Ptr, Errno> {
      ++registrations;
      return std::make_shared<FakeRegistration>(&alive);
    };
  }
  static Registry::Register refuses(Errno error) {
    return [error]() -> Expected<Registry::Ptr, Errno> { return unexpected(error); };
  }
  // A reader's route that must pass through a registration.
  Registry::Ptr through(std::uint64_t ino, const std::shared_ptr<int>& session, bool foreign = false) {
    auto route = registry.route_reader(ino, session, registers());
    EXPECT_TRUE(route.backing);
    EXPECT_FALSE(route.direct);
    EXPECT_EQ(route.foreign, foreign);
    return route.backing;
  }

  Registry registry;
  int alive = 0;
  int registrations = 0;
  std::shared_ptr<int> session_a = std::make_shared<int>(1);
  std::shared_ptr<int> session_b = std::make_shared<int>(2);
};

TEST_F(PassthroughRegistryTest, HandlesOfOneSessionShareOneRegistration) {
  auto first = through(5, session_a);
  auto second = through(5, session_a);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(alive, 1);
}

TEST_F(PassthroughRegistryTest, AnotherSessionOnALiveInodeGetsTheLiveOneAsForeign) {
  auto held = through(5, session_a);
  auto other = through(5, session_b, /*foreign=*/true);
  EXPECT_EQ(other.get(), held.get());
  EXPECT_EQ(registrations, 1);
  // The registration stays while the foreign holder keeps it, after its own session let go.
  held.reset();
  EXPECT_TRUE(registry.live(5));
  other.reset();
  EXPECT_FALSE(registry.live(5));
  // Other inodes are independent.
  EXPECT_NE(through(6, session_b), nullptr);
}

TEST_F(PassthroughRegistryTest, LastHolderEndsTheRegistrationAndFreesTheInode) {
  auto first = through(5, session_a);
  auto second = through(5, session_a);
  first.reset();
  EXPECT_TRUE(registry.live(5));
  EXPECT_EQ(alive, 1);
  second.reset();
  EXPECT_FALSE(registry.live(5));
  EXPECT_EQ(alive, 0);
  // A later session registers afresh.
  auto next = through(5, session_b);
  EXPECT_EQ(registrations, 2);
  EXPECT_EQ(alive, 1);
}

// A writer beside a live registration carries it, and must reach the session that made it;
// once that session has ended, no session of the writer's can be the right one.
TEST_F(PassthroughRegistryTest, WriterBesideALiveRegistrationCarriesItAndNamesItsOwner) {
  auto held = through(5, session_a);
  auto writer = registry.route_writer(5);
  EXPECT_EQ(writer.backing.get(), held.get());
  EXPECT_EQ(writer.owner, session_a);
  EXPECT_FALSE(writer.direct);

  auto foreign = through(5, session_b, /*foreign=*/true);
  held.reset();
  writer = {};
  session_a.reset();
  auto late_writer = registry.route_writer(5);
  EXPECT_EQ(late_writer.backing.get(), foreign.get());
  EXPECT_EQ(late_writer.owner, nullptr);
  EXPECT_EQ(registrations, 1);
}

struct DirectCase {
  const char* label;
  bool writer;    // the first direct-I/O route is a writer's; else a reader's refused registration
  Errno refused;  // what that route reports
};

class DirectClaims : public PassthroughRegistryTest, public ::testing::WithParamInterface<DirectCase> {};

// While a direct-I/O handle of an inode lives, no registration is made on it: the kernel would
// fail that handle's open if the registration came before the open was through.
TEST_P(DirectClaims, KeepReadersOffPassthroughUntilTheLastGoes) {
  auto first = GetParam().writer ? registry.route_writer(5) : registry.route_reader(5, session_a, refuses(EPERM));
  ASSERT_TRUE(first.direct);
  EXPECT_FALSE(first.backing);
  EXPECT_EQ(first.refused, GetParam().refused);

  auto reader = registry.route_reader(5, session_b, registers());
  EXPECT_TRUE(reader.direct);
  EXPECT_FALSE(reader.backing);
  EXPECT_EQ(reader.refused, 0);
  auto writer = registry.route_writer(5);
  EXPECT_TRUE(writer.direct);
  EXPECT_EQ(registrations, 0);
  // Other inodes are independent.
  EXPECT_NE(through(6, session_b), nullptr);

  first = {};
  reader = {};
  EXPECT_EQ(registrations, 1);
  writer = {};
  EXPECT_NE(through(5, session_b), nullptr);
  EXPECT_EQ(registrations, 2);
}

INSTANTIATE_TEST_SUITE_P(Claims, DirectClaims,
                         ::testing::Values(DirectCase{"writer", true, 0},
                                           DirectCase{"refused_registration", false, EPERM}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PassthroughRegistryTest, RegistrationsAndClaimsOutliveTheRegistry) {
  Registry::Ptr kept;
  Registry::DirectClaim claim;
  {
    Registry short_lived;
    kept = short_lived.route_reader(9, session_a, registers()).backing;
    claim = short_lived.route_writer(10).direct;
    ASSERT_TRUE(kept && claim);
  }
  EXPECT_EQ(alive, 1);
  kept.reset();
  claim.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace vorn::fuse
