// Kernel cache invalidations on a real mount whose entries and attributes the kernel may keep
// for an hour: only a notification makes it ask the filesystem again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fuse_session/mount_fixture.hpp"

namespace vorn::fuse_session::testing {
namespace {

using namespace std::chrono_literals;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MOUNT();
    MemoryFsOptions options;
    options.entry_valid = 1h;
    options.attr_valid = 1h;
    fs_ = std::make_shared<MemoryFs>(options);
    ino_ = fs_->add_file("a", "12345");
    mounted_.emplace(fs_);
    ASSERT_TRUE(mounted_->ok()) << mounted_->mount_error();
  }
  // errno of stat(2), 0 on success; the size in `size`.
  int stat_of(const std::string& name, off_t* size = nullptr) {
    struct stat st{};
    if (::stat(mounted_->path(name).c_str(), &st) != 0) return errno;
    if (size) *size = st.st_size;
    return 0;
  }
  Notifier notifier() { return mounted_->session().notifier(); }

  std::shared_ptr<MemoryFs> fs_;
  uint64_t ino_ = 0;
  std::optional<Mounted> mounted_;
};

struct EntryCase {
  std::string name;
  std::string invalidated;
  int stat_after;  // errno of stat("a") after the notification
};

class EntryNotifyTest : public NotifyTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryNotifyTest, OnlyTheInvalidatedNameIsLookedUpAgain) {
  ASSERT_EQ(stat_of("a"), 0);  // now cached
  fs_->rename_quietly("a", "b");
  ASSERT_EQ(stat_of("a"), 0) << "the kernel still holds the entry";

  // A name the kernel never cached answers ENOENT, which counts as success.
  auto sent = notifier().inval_entry(abi::kRootId, GetParam().invalidated).get();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(stat_of("a"), GetParam().stat_after);
  EXPECT_EQ(stat_of("b"), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, EntryNotifyTest,
                         ::testing::Values(EntryCase{"cached_name", "a", ENOENT},
                                           EntryCase{"name_never_cached", "zz", 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(NotifyTest, InodeInvalidationRefreshesAttributes) {
  off_t size = 0;
  ASSERT_EQ(stat_of("a", &size), 0);
  ASSERT_EQ(size, 5);
  fs_->resize_quietly("a", 9);
  ASSERT_EQ(stat_of("a", &size), 0);
  ASSERT_EQ(size, 5) << "the kernel still holds the attributes";

  auto sent = notifier().inval_inode(ino_).get();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(stat_of("a", &size), 0);
  EXPECT_EQ(size, 9);
}

// The filesystem's rename queues invalidations of both names right after its reply, from the
// worker thread, while the kernel still holds the directory's lock.
TEST_F(NotifyTest, NotificationsQueuedByAHandlerDoNotBlockIt) {
  ASSERT_EQ(stat_of("a"), 0);
  ASSERT_EQ(std::rename(mounted_->path("a").c_str(), mounted_->path("c").c_str()), 0);
  EXPECT_EQ(stat_of("a"), ENOENT);
  EXPECT_EQ(stat_of("c"), 0);
}

TEST_F(NotifyTest, AfterTheSessionEndedNotificationsFailWithEnodev) {
  Notifier n = notifier();
  ASSERT_EQ(run_command("umount '" + mounted_->path() + "'"), 0);
  ASSERT_TRUE(mounted_->wait().has_value());
  auto sent = n.inval_entry(abi::kRootId, "a").get();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), ENODEV);
}

}  // namespace
}  // namespace vorn::fuse_session::testing
