// Several workers changing names in one directory of a real mount at once, while the program's
// own listings (lookups, and refreshes from the change subscription) travel between them: each
// worker sees every change of its own at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mount_fixture.hpp"

namespace vorn::e2e {
namespace {

constexpr int kWorkers = 4;
// Enough rounds for the workers' listings to cross each other's changes many times, few enough
// to stay within a few seconds.
constexpr int kRounds = 30;

std::string content_of(int worker) { return "worker " + std::to_string(worker) + "\n"; }

class NamespaceStressTest : public MountedProgramTest {
 protected:
  void seed_store() override {
    emu->add_dir("/shared");
    for (int k = 0; k < kWorkers; ++k) emu->add_file("/shared/a" + std::to_string(k), content_of(k));
  }
};

// One worker's rounds; the first step whose outcome is wrong ends them with its description.
class Worker {
 public:
  Worker(const std::string& dir, int k)
      : a_(dir + "/a" + std::to_string(k)), b_(dir + "/b" + std::to_string(k)), sub_(dir + "/sub" + std::to_string(k)) {}

  // Empty when every step went right.
  std::string run() {
    for (int round = 0; round < kRounds && failure_.empty(); ++round) {
      const std::string& from = round % 2 == 0 ? a_ : b_;
      const std::string& to = round % 2 == 0 ? b_ : a_;
      const std::string at = "round " + std::to_string(round) + ": ";
      if (!step(::rename(from.c_str(), to.c_str()) == 0, at + "rename " + from + " " + to)) break;
      if (!absent(from, at + "after the rename") || !present(to, at + "after the rename")) break;

      const std::string inner = sub_ + "/file";
      if (!step(::mkdir(sub_.c_str(), 0755) == 0, at + "mkdir " + sub_)) break;
      if (!present(sub_, at + "after mkdir")) break;
      const int fd = ::open(inner.c_str(), O_CREAT | O_WRONLY, 0644);
      if (!step(fd >= 0, at + "open(O_CREAT) " + inner)) break;
      const bool wrote = ::write(fd, "x", 1) == 1;
      const bool closed = ::close(fd) == 0;
      if (!step(wrote && closed, at + "write and close " + inner)) break;
      if (!present(inner, at + "after close")) break;
      if (!step(::unlink(inner.c_str()) == 0, at + "unlink " + inner)) break;
      if (!absent(inner, at + "after unlink")) break;
      if (!step(::rmdir(sub_.c_str()) == 0, at + "rmdir " + sub_)) break;
      if (!absent(sub_, at + "after rmdir")) break;
    }
    return failure_;
  }
  // The name the file has after the last round.
  const std::string& final_name() const { return kRounds % 2 == 0 ? a_ : b_; }

 private:
  bool step(bool ok, const std::string& what) {
    if (!ok) failure_ = what + " failed: " + std::strerror(errno);
    return ok;
  }
  bool present(const std::string& path, const std::string& when) {
    struct stat st {};
    return step(::stat(path.c_str(), &st) == 0, when + ", stat " + path);
  }
  bool absent(const std::string& path, const std::string& when) {
    struct stat st {};
    const int r = ::stat(path.c_str(), &st);
    if (r == 0) failure_ = when + ", " + path + " is still there";
    if (r != 0 && errno != ENOENT) failure_ = when + ", stat " + path + ": " + std::strerror(errno);
    return failure_.empty();
  }

  std::string a_, b_, sub_;
  std::string failure_;
};

TEST_F(NamespaceStressTest, EveryWorkerSeesItsOwnChangesAtOnce) {
  std::vector<Worker> workers;
  for (int k = 0; k < kWorkers; ++k) workers.emplace_back(path("shared"), k);
  std::vector<std::string> failures(kWorkers);
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < kWorkers; ++k) threads.emplace_back([&, k] { failures[k] = workers[k].run(); });
  }
  for (int k = 0; k < kWorkers; ++k) {
    SCOPED_TRACE("worker " + std::to_string(k));
    EXPECT_EQ(failures[k], "");
    const std::string name = workers[k].final_name().substr(path("shared").size());
    EXPECT_EQ(emu->read_file("/shared" + name), content_of(k));
    std::ifstream in(workers[k].final_name(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), content_of(k));
    EXPECT_FALSE(emu->find("/shared/sub" + std::to_string(k)));
  }
}

}  // namespace
}  // namespace vorn::e2e
