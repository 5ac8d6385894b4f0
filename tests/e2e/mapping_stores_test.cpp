// Stores through a shared writable mapping of a file that a reader holds open for passthrough
// (`tail -f` or `less` beside a program that maps the file), on a real mount of the program:
// each store reaches the store by the time the last descriptor of the file closes, also those
// that change neither the size nor the times of the program's backing file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/mount_fixture.hpp"
#include "support/environment.hpp"

namespace vorn::e2e {
namespace {

constexpr const char* kOriginal = "line one\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many release requests the program has finished: the lines that close a root span
// "syscall:release" in its --debug output (colour codes removed).
std::size_t releases_closed(const std::string& out) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  static const std::regex closed(" syscall:release\\{[^}]*\\}: close ");
  const std::string plain = std::regex_replace(out, colour, "");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(plain.begin(), plain.end(), closed), std::sregex_iterator()));
}

// One O_RDWR descriptor of a file and a shared writable mapping of all of it.
struct Mapping {
  int fd = -1;
  char* bytes = nullptr;
  std::size_t size = 0;

  ~Mapping() {
    unmap();
    close();
  }
  void unmap() {
    if (bytes != nullptr) ::munmap(bytes, size);
    bytes = nullptr;
  }
  int close() {
    if (fd < 0) return 0;
    const int result = ::close(std::exchange(fd, -1));
    return result < 0 ? errno : 0;
  }
  void store(std::size_t at, const char* text) { std::memcpy(bytes + at, text, std::strlen(text)); }
  char load(std::size_t at) const { return *static_cast<volatile const char*>(bytes + at); }
};

class MappingStoresTest;

struct MappingCase {
  const char* label;
  // The program's TMPDIR on tmpfs, whose shared pages take no write fault after a load.
  bool backing_on_tmpfs;
  // Stores through the mapping; 0 or the errno of a failed call.
  std::function<int(MappingStoresTest&, Mapping&)> stores;
  std::string expected;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.label; }

class MappingStoresTest : public ProgramTest, public ::testing::WithParamInterface<MappingCase> {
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
    emu->add_file("/f.txt", kOriginal);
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
  const MappingCase& c = GetParam();
  const int reader = ::open(path("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  {
    Mapping mapping;
    mapping.fd = ::open(path("f.txt").c_str(), O_RDWR);
    ASSERT_GE(mapping.fd, 0) << std::strerror(errno);
    mapping.size = std::strlen(kOriginal);
    void* at = ::mmap(nullptr, mapping.size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping.fd, 0);
    ASSERT_NE(at, MAP_FAILED) << std::strerror(errno);
    mapping.bytes = static_cast<char*>(at);
    const int failed = c.stores(*this, mapping);
    EXPECT_EQ(failed, 0) << std::strerror(failed);
  }
  EXPECT_EQ(testing::read_from_start(reader), c.expected);
  ::close(reader);
  // Every release (the reader's and the writer's) answered: the last close's upload is done.
  ASSERT_TRUE(releases_answered(2)) << program->out();
  EXPECT_EQ(emu->read_file("/f.txt"), c.expected);
  EXPECT_EQ(slurp(path("f.txt")), c.expected);
  const std::string out = program->out();
  EXPECT_NE(out.find("open using read-only passthrough"), std::string::npos);
  EXPECT_EQ(out.find("syscall:read"), std::string::npos) << "a read reached the program";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, MappingStoresTest,
    ::testing::Values(
        // The second store finds its page still dirty: no write fault, so no new stamp.
        MappingCase{"store_fsync_store", false,
                    [](MappingStoresTest&, Mapping& m) {
                      m.store(5, "ONE");
                      if (::fsync(m.fd) != 0) return errno;
                      m.store(0, "LINE");
                      m.unmap();
                      return m.close();
                    },
                    "LINE ONE\n"},
        // The writer's descriptor is released before the store; its mapping lives on.
        MappingCase{"store_after_close", false,
                    [](MappingStoresTest& test, Mapping& m) {
                      if (int failed = m.close()) return failed;
                      if (!test.releases_answered(1)) return ETIMEDOUT;
                      m.store(5, "ONE");
                      m.unmap();
                      return 0;
                    },
                    "line ONE\n"},
        // A load maps a tmpfs page writable at once, so the store after it faults no more.
        MappingCase{"load_then_store_on_tmpfs", true,
                    [](MappingStoresTest&, Mapping& m) {
                      if (m.load(5) != 'o') return EIO;
                      m.store(5, "ONE");
                      m.unmap();
                      return m.close();
                    },
                    "line ONE\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::e2e
