// A change inside a directory while our own rename moves that directory: the kernel lets the two
// run at once, since a rename within one parent locks only that parent, not the directory it
// moves. The change is held at the service while the rename comes; whichever ends first, both
// calls must succeed and the store must hold the change at the directory's new name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"

namespace vorn::fuse::testing {
namespace {

using emulator::Fault;
using emulator::RouteKind;

int errno_of(bool ok) { return ok ? 0 : errno; }

// Writes `bytes` to the file open at `fd` and closes it; the first errno of the two.
int write_and_close(int fd, const std::string& bytes) {
  const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const int write_error = wrote ? 0 : errno;
  const int close_error = errno_of(::close(fd) == 0);
  return write_error != 0 ? write_error : close_error;
}

// Makes d/f and writes "made" into it; gives the first errno.
int make_d_f(const std::function<std::string(const std::string&)>& at) {
  const int fd = ::open(at("d/f").c_str(), O_CREAT | O_WRONLY, 0644);
  return fd < 0 ? errno : write_and_close(fd, "made");
}

struct InsideCase {
  const char* label;
  // Which request of the change the service holds, and how.
  std::function<void(emulator::Emulator&, std::shared_ptr<emulator::Gate>)> hold;
  // Starts the change inside /d (the test's paths through `at`); gives its errno.
  std::function<int(const std::function<std::string(const std::string&)>& at)> change;
  // Where the change must be found in the store once /d is /e, and with which bytes (a
  // directory when none).
  const char* found_at;
  const char* bytes;
  friend void PrintTo(const InsideCase& c, std::ostream* out) { *out << c.label; }
};

class ChangeInsideAMovedDirectory : public AdapterMountTest, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(ChangeInsideAMovedDirectory, EndsAtTheDirectorysNewName) {
  const InsideCase& c = GetParam();
  emulator->add_dir("/d");
  emulator->add_file("/a/x", "old bytes");
  mount();
  struct stat st {};
  // Listed before, so that the requests each change makes are known.
  ASSERT_EQ(::stat(path("d").c_str(), &st), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(path("d/f").c_str(), &st), -1);
  // A file written and still open, for the rename that moves it into /d.
  const int writer = ::open(path("a/x").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, "new bytes", 9), 9) << std::strerror(errno);

  auto held = std::make_shared<emulator::Gate>();
  c.hold(*emulator, held);
  auto at = [this](const std::string& name) { return path(name); };
  auto changed = std::async(std::launch::async, [&c, at] { return c.change(at); });
  ASSERT_TRUE(held->wait_arrived(1));
  auto renamed = std::async(std::launch::async,
                            [this] { return errno_of(::rename(path("d").c_str(), path("e").c_str()) == 0); });
  // The rename either waits for the change or is already done.
  const bool rename_came = vorn::testing::eventually([&] {
    return renamed.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           (*capture)->event_with_message("rename waits for another change of its paths").has_value();
  });
  held->open();
  EXPECT_TRUE(rename_came);
  EXPECT_EQ(changed.get(), 0) << "the change inside the directory";
  EXPECT_EQ(renamed.get(), 0) << "the rename of the directory";
  EXPECT_EQ(::close(writer), 0) << std::strerror(errno);
  ASSERT_TRUE(wait_for_handles_released());

  EXPECT_FALSE(emulator->find("/d"));
  const std::string found = std::string("/e/") + c.found_at;
  if (c.bytes) {
    expect_store_and_fresh_read(found, path(found.substr(1)), c.bytes);
  } else {
    const auto node = emulator->find(found);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kind, emulator::NodeKind::dir);
    EXPECT_EQ(::stat(path(found.substr(1)).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeInsideAMovedDirectory,
    ::testing::Values(
        // Before the mend the upload went to the old name and was refused: EIO.
        InsideCase{"a_file_made_while_its_upload_is_held",
                   [](emulator::Emulator& emu, std::shared_ptr<emulator::Gate> gate) {
                     emu.push_fault(RouteKind::start_upload, Fault::stall(std::move(gate)));
                   },
                   make_d_f,
                   "f", "made"},
        // The file is made; the listing that would show it then finds the directory gone.
        // Before the mend the creation answered ENOENT, and the store held the file.
        InsideCase{"a_file_made_while_its_listing_is_held",
                   [](emulator::Emulator& emu, std::shared_ptr<emulator::Gate> gate) {
                     // The parent's listing before the upload, then the one after it.
                     emu.fault_nth(RouteKind::get_subtree, 2, Fault::stall(std::move(gate)));
                   },
                   make_d_f,
                   "f", "made"},
        InsideCase{"a_directory_made_while_its_mutation_is_held",
                   [](emulator::Emulator& emu, std::shared_ptr<emulator::Gate> gate) {
                     emu.push_fault(RouteKind::graphql, Fault::stall(std::move(gate)));
                   },
                   [](const auto& at) { return errno_of(::mkdir(at("d/sub").c_str(), 0755) == 0); }, "sub",
                   nullptr},
        // The store has moved the written file in when the directory moves. Before the mend the
        // file's session went on at /d/y, and its close was refused there: the bytes were lost.
        InsideCase{"a_written_file_moved_in_while_its_answer_is_held",
                   [](emulator::Emulator& emu, std::shared_ptr<emulator::Gate> gate) {
                     emu.push_fault(RouteKind::graphql, Fault::stall_answer(std::move(gate)));
                   },
                   [](const auto& at) { return errno_of(::rename(at("a/x").c_str(), at("d/y").c_str()) == 0); },
                   "y", "new bytes"}),
    [](const ::testing::TestParamInfo<InsideCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse::testing
