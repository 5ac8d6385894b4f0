// Stores through a shared writable mapping of a file that a reader holds open for passthrough
// (`tail -f` or `less` beside a program that maps the file), on a real mount of the program:
// each store reaches the store by the time the last descriptor of the file closes, also those
// that change neither the size nor the times of the program's backing file.
#include <fcntl.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "base/owned_fd.hpp"
#include "e2e/mount_fixture.hpp"
#include "support/environment.hpp"
#include "support/shared_mapping.hpp"

namespace vorn::e2e {
namespace {

// How many release requests the program has finished: the lines that close a root span
// "syscall:release" in its --debug output (colour codes removed).
std::size_t releases_closed(const std::string& out) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  static const std::regex closed(" syscall:release\\{[^}]*\\}: close ");
  const std::string plain = std::regex_replace(out, colour, "");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(plain.begin(), plain.end(), closed), std::sregex_iterator()));
}

class MappingStoresTest : public ProgramTest, public ::testing::WithParamInterface<testing::MappingStoreCase> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    VORN_REQUIRE_MOUNT();
    if (GetParam().backing_on_tmpfs) {
      struct statfs fs {};
      if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is not a tmpfs";
      char pattern[] = "/dev/shm/vorn-e2e-backing-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
      backing_dir_ = pattern;
    }
    emu->add_file("/f.txt", testing::kMappedOriginal);
    // --debug: the program reports its releases, and that the reader's reads passed it by.
    program = mount({"--debug"});
  }
  void TearDown() override {
    ProgramTest::TearDown();
    if (backing_dir_) ::rmdir(backing_dir_->c_str());
  }
  std::map<std::string, std::string> program_env() const override {
    auto env = ProgramTest::program_env();
    if (backing_dir_) env["TMPDIR"] = *backing_dir_;
    return env;
  }

 public:
  // Waits until the program has answered `count` releases in all; false when it never did.
  bool releases_answered(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      if (releases_closed(program->out()) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::optional<std::string> backing_dir_;
};

TEST_P(MappingStoresTest, EveryStoreReachesTheStoreByTheLastClose) {
  const testing::MappingStoreCase& c = GetParam();
  OwnedFd reader(::open(path("f.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader) << std::strerror(errno);
  {
    testing::SharedMapping mapping(path("f.txt"));
    ASSERT_EQ(mapping.failure(), 0) << std::strerror(mapping.failure());
    const int failed = c.stores(mapping, [this] { return releases_answered(1); });
    EXPECT_EQ(failed, 0) << std::strerror(failed);
  }
  EXPECT_EQ(testing::read_from_start(reader.get()), c.expected);
  if (c.stored_at_writer_close) {
    ASSERT_TRUE(releases_answered(1)) << program->out();
    EXPECT_EQ(emu->read_file("/f.txt"), c.expected) << "before the reader's close";
  }
  reader.reset();
  // Every release (the reader's and the writer's) answered: the last close's upload is done.
  ASSERT_TRUE(releases_answered(2)) << program->out();
  EXPECT_EQ(emu->read_file("/f.txt"), c.expected);
  EXPECT_EQ(testing::read_file(path("f.txt")), c.expected);
  const std::string out = program->out();
  EXPECT_NE(out.find("open using read-only passthrough"), std::string::npos);
  EXPECT_EQ(out.find("syscall:read"), std::string::npos) << "a read reached the program";
}

INSTANTIATE_TEST_SUITE_P(Stores, MappingStoresTest, ::testing::ValuesIn(testing::mapping_store_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::e2e
