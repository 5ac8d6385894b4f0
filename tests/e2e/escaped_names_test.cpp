// Names that a URI or JSON would have to escape ("%", "?", "#", quotes, a backslash, control
// characters, non-ASCII text, a percent sequence, blanks at either end) reach the store exactly
// as the mount shows them, and names the store holds show exactly so through the mount. A name
// that is not UTF-8 is refused before it reaches the store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "e2e/mount_fixture.hpp"
#include "support/environment.hpp"

namespace vorn::e2e {
namespace {

const std::vector<std::string> kNames = {
    "pct%", "q?x", "h#x", "p+x", "sp ace", "a&b=c", "back\\slash", "quo\"te", "sq'x",
    "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82", "a%2Fb", "%20x", "%00z", "x%", "trail ", " lead",
    "tab\tx", "nl\nx", "\x01x", "\x7f", "\\u0041", "a;b", "*", ":colon", "~u", "...",
};

class EscapedNamesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    VORN_REQUIRE_MOUNT();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      emu->add_file("/remote/" + kNames[i], "remote " + std::to_string(i));
    }
    program = mount();
  }
};

// Made, written, moved and removed through the mount; the store and a fresh listing agree at
// each step.
TEST_F(EscapedNamesTest, LocalNamesReachTheStoreAsTheyAre) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string& name = kNames[i];
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string content = "data " + std::to_string(i);
    const std::string at = path(name);
    const std::string moved = at + "-moved";

    int fd = ::open(at.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(emu->read_file("/" + name), content);
    EXPECT_EQ(names_in(mnt).count(name), 1u);
    EXPECT_EQ(testing::read_file(at), content);

    ASSERT_EQ(::rename(at.c_str(), moved.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(emu->find("/" + name));
    EXPECT_EQ(emu->read_file("/" + name + "-moved"), content);

    // The name as a directory, with the file moved into it.
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_TRUE(emu->find("/" + name));
    EXPECT_EQ(emu->find("/" + name)->kind, emulator::NodeKind::dir);
    ASSERT_EQ(::rename(moved.c_str(), (at + "/f").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(emu->read_file("/" + name + "/f"), content);
    EXPECT_EQ(names_in(at), (std::set<std::string>{".", "..", "f"}));
    EXPECT_EQ(testing::read_file(at + "/f"), content);

    ASSERT_EQ(::unlink((at + "/f").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir(at.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(emu->find("/" + name));
    EXPECT_EQ(names_in(mnt).count(name), 0u);
  }
}

TEST_F(EscapedNamesTest, StoredNamesAreListedAndReadAsTheyAre) {
  const auto names = names_in(path("remote"));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(kNames[i]));
    EXPECT_EQ(names.count(kNames[i]), 1u);
    EXPECT_EQ(testing::read_file(path("remote/" + kNames[i])), "remote " + std::to_string(i));
  }
  EXPECT_EQ(names.size(), kNames.size() + 2);  // and "." and ".."
}

TEST_F(EscapedNamesTest, ANameThatIsNotUtf8IsRefusedBeforeTheStore) {
  emu->add_file("/kept.txt", "kept");
  const std::string bad = path("bad\xff");
  struct stat st {};
  EXPECT_EQ(::stat(bad.c_str(), &st), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::open(bad.c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::mkdir(bad.c_str(), 0755), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::rename(path("kept.txt").c_str(), bad.c_str()), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(emu->read_file("/kept.txt"), "kept");
  EXPECT_EQ(names_in(mnt), (std::set<std::string>{".", "..", "kept.txt", "remote"}));
}

}  // namespace
}  // namespace vorn::e2e
