#include "fuse/passthrough_registry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace vorn::fuse {
namespace {

// Stands in for a kernel registration: counts how many are alive.
struct FakeRegistration {
  explicit FakeRegistration(int* alive) : alive(alive) { ++*alive; }
  ~FakeRegistration() { --*alive; }
  int* alive;
};

using Registry = BasicPassthroughRegistry<FakeRegistration>;

class PassthroughRegistryTest : public ::testing::Test {
 protected:
  Registry::Register registers() {
    return [this]() -> Expected<Registry::Ptr, Errno> {
      ++registrations;
      return std::make_shared<FakeRegistration>(&alive);
    };
  }
  Registry::Ptr acquire_ok(std::uint64_t ino, const std::shared_ptr<const void>& session, bool foreign = false) {
    auto got = registry.acquire(ino, session, registers());
    EXPECT_TRUE(got.has_value());
    if (!got) return nullptr;
    EXPECT_EQ(got->foreign, foreign);
    return got->backing;
  }

  Registry registry;
  int alive = 0;
  int registrations = 0;
  std::shared_ptr<const void> session_a = std::make_shared<int>(1);
  std::shared_ptr<const void> session_b = std::make_shared<int>(2);
};

TEST_F(PassthroughRegistryTest, HandlesOfOneSessionShareOneRegistration) {
  auto first = acquire_ok(5, session_a);
  auto second = acquire_ok(5, session_a);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(alive, 1);
}

TEST_F(PassthroughRegistryTest, AnotherSessionOnALiveInodeGetsTheLiveOneAsForeign) {
  auto held = acquire_ok(5, session_a);
  auto other = acquire_ok(5, session_b, /*foreign=*/true);
  EXPECT_EQ(other.get(), held.get());
  EXPECT_EQ(registrations, 1);
  // The registration stays while the foreign holder keeps it, after its own session let go.
  held.reset();
  EXPECT_TRUE(registry.live(5));
  other.reset();
  EXPECT_FALSE(registry.live(5));
  // Other inodes are independent.
  EXPECT_NE(acquire_ok(6, session_b), nullptr);
}

TEST_F(PassthroughRegistryTest, LastHolderEndsTheRegistrationAndFreesTheInode) {
  auto first = acquire_ok(5, session_a);
  auto second = acquire_ok(5, session_a);
  first.reset();
  EXPECT_TRUE(registry.live(5));
  EXPECT_EQ(alive, 1);
  second.reset();
  EXPECT_FALSE(registry.live(5));
  EXPECT_EQ(alive, 0);
  // A later session registers afresh.
  auto next = acquire_ok(5, session_b);
  EXPECT_EQ(registrations, 2);
  EXPECT_EQ(alive, 1);
}

TEST_F(PassthroughRegistryTest, RefusedRegistrationLeavesNoRecord) {
  auto refused = registry.acquire(5, session_a, []() -> Expected<Registry::Ptr, Errno> { return unexpected(EPERM); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EPERM);
  EXPECT_FALSE(registry.live(5));
  EXPECT_NE(acquire_ok(5, session_b), nullptr);
}

TEST_F(PassthroughRegistryTest, RegistrationsOutliveTheRegistry) {
  Registry::Ptr kept;
  {
    Registry short_lived;
    auto got = short_lived.acquire(9, session_a, registers());
    ASSERT_TRUE(got);
    kept = got->backing;
  }
  EXPECT_EQ(alive, 1);
  kept.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace vorn::fuse
