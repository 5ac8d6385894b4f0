// Passthrough on real mounts: the kernel reads a registered backing file itself, a refused
// registration falls back to direct I/O, and concurrent opens share one registration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuse_session/mount_fixture.hpp"

namespace vorn::fuse_session::testing {
namespace {

// One chunk is 1 MiB (1 << 20 = 1048576 bytes); files are written and checked in whole chunks, so
// every size used here is a multiple of it.
constexpr size_t kChunk = 1 << 20;

// The pattern word depends only on the byte offset, so any chunk can be rebuilt for comparison
// without keeping the file in memory; offset 0, for example, gives 0.
uint64_t word_at(uint64_t offset) { return (offset * 0x9E3779B97F4A7C15ull) ^ (offset >> 7); }

// Each 8-byte word is keyed by its absolute file offset (offset + i), so a chunk rebuilt for
// checking matches the bytes written at that place; bytes after the last full word are left as
// they were.
void fill_pattern(std::vector<std::byte>& buf, uint64_t offset) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    const uint64_t w = word_at(offset + i);
    std::memcpy(buf.data() + i, &w, 8);
  }
}

// Writes the pattern one chunk at a time at absolute offsets; a size that is not a multiple of
// kChunk still gets a whole final chunk, so the file is rounded up. A failed ASSERT only returns
// from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void write_pattern_file(const std::string& path, uint64_t size) {
  OwnedFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::vector<std::byte> buf(kChunk);
  for (uint64_t off = 0; off < size; off += kChunk) {
    fill_pattern(buf, off);
    ASSERT_EQ(::pwrite(fd.get(), buf.data(), kChunk, static_cast<off_t>(off)),
              static_cast<ssize_t>(kChunk));
  }
}

// Reads chunk `index` through `fd`; true when it holds the pattern.
bool chunk_matches(int fd, uint64_t index) {
  std::vector<std::byte> got(kChunk);
  std::vector<std::byte> want(kChunk);
  size_t have = 0;
  while (have < kChunk) {
    const ssize_t n = ::pread(fd, got.data() + have, kChunk - have,
                              static_cast<off_t>(index * kChunk + have));
    // Short reads are continued; end of file (0) or an error (-1) before a full chunk counts as a
    // mismatch.
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  fill_pattern(want, index * kChunk);
  return got == want;
}

// Reads the whole file sequentially; the number of chunks that did not match.
size_t mismatched_chunks(const std::string& path, uint64_t size) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open reports every chunk as bad, so the caller's comparison with 0 fails.
  if (!fd.valid()) return size / kChunk;
  size_t bad = 0;
  for (uint64_t i = 0; i < size / kChunk; ++i) bad += chunk_matches(fd.get(), i) ? 0 : 1;
  std::byte extra;
  // A one-byte read at `size` must return 0 (end of file); data or an error there adds one more
  // mismatch, which catches a file longer than expected.
  if (::pread(fd.get(), &extra, 1, static_cast<off_t>(size)) != 0) ++bad;  // nothing past the end
  return bad;
}

class PassthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MOUNT();
    // The backing file sits in the test's own temporary directory, outside the mount.
    backing_ = data_.path() + "/backing.bin";
  }
  // Order matters: the backing file must exist before add_backed_file names it and before the
  // mount serves it.
  void mount(MemoryFsOptions options, uint64_t size) {
    write_pattern_file(backing_, size);
    fs_ = std::make_shared<MemoryFs>(options);
    fs_->add_backed_file("big", backing_);
    mounted_.emplace(fs_);
    ASSERT_TRUE(mounted_->ok()) << mounted_->mount_error();
  }
  // Returns when the filesystem was offered passthrough at INIT; otherwise the test fails in CI
  // and is skipped elsewhere.
  void require_kernel_passthrough() {
    if (fs_->passthrough_offered()) return;
    const char* why = "this kernel does not offer FUSE passthrough";
    if (in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }

  TempDir data_;
  std::string backing_;
  std::shared_ptr<MemoryFs> fs_;
  // Optional so that the mount is made only in mount(), after the filesystem is set up.
  std::optional<Mounted> mounted_;
};

TEST_F(PassthroughTest, KernelServesEveryReadFromTheBackingFile) {
  constexpr uint64_t kSize = 100ull << 20;
  MemoryFsOptions options;
  options.passthrough = PassthroughMode::on;
  ASSERT_NO_FATAL_FAILURE(mount(options, kSize));
  ASSERT_NO_FATAL_FAILURE(require_kernel_passthrough());
  EXPECT_TRUE(mounted_->session().passthrough());

  EXPECT_EQ(mismatched_chunks(mounted_->path("big"), kSize), 0u);
  // A 100 MiB sequential read through a single handle is one passthrough open.
  EXPECT_EQ(fs_->passthrough_opens(), 1u);
  // Zero read calls means every byte came from the kernel reading the backing file, not from the
  // filesystem's read handler.
  EXPECT_EQ(fs_->read_calls(), 0u);
}

TEST_F(PassthroughTest, ConcurrentOpensShareOneRegistration) {
  constexpr uint64_t kSize = 16ull << 20;
  MemoryFsOptions options;
  options.passthrough = PassthroughMode::on;
  ASSERT_NO_FATAL_FAILURE(mount(options, kSize));
  ASSERT_NO_FATAL_FAILURE(require_kernel_passthrough());

  OwnedFd first(::open(mounted_->path("big").c_str(), O_RDONLY | O_CLOEXEC));
  OwnedFd second(::open(mounted_->path("big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.valid()) << std::strerror(errno);
  ASSERT_TRUE(second.valid()) << std::strerror(errno);
  for (uint64_t i = 0; i < kSize / kChunk; ++i) {
    EXPECT_TRUE(chunk_matches(first.get(), i)) << "first handle, chunk " << i;
    // The second handle walks the chunks in reverse (15 down to 0 for 16 chunks), so the two
    // handles read at different offsets in turn.
    EXPECT_TRUE(chunk_matches(second.get(), kSize / kChunk - 1 - i)) << "second handle";
  }
  // Two passthrough opens, but only one backing registration shared by both.
  EXPECT_EQ(fs_->registrations(), 1u);
  EXPECT_EQ(fs_->passthrough_opens(), 2u);
  EXPECT_EQ(fs_->read_calls(), 0u);

  // Once both handles are gone the registration is closed; a new open registers afresh.
  first.reset();
  second.reset();
  EXPECT_EQ(mismatched_chunks(mounted_->path("big"), kSize), 0u);
  // mismatched_chunks opens the file again after both handles were closed, so a second
  // registration is counted.
  EXPECT_EQ(fs_->registrations(), 2u);
}

// One refusal scenario: whether passthrough is negotiated at INIT, which passthrough mode the
// filesystem uses, and the errno the refused registration should leave behind.
struct FallbackCase {
  std::string name;
  bool want_passthrough;
  PassthroughMode mode;
  Errno expected_error;
};

class PassthroughFallbackTest : public PassthroughTest,
                                public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(PassthroughFallbackTest, RefusedRegistrationOpensWithDirectIo) {
  constexpr uint64_t kSize = 8ull << 20;
  MemoryFsOptions options;
  options.want_passthrough = GetParam().want_passthrough;
  options.passthrough = GetParam().mode;
  options.refused_backing_dir = data_.path();
  ASSERT_NO_FATAL_FAILURE(mount(options, kSize));
  ASSERT_NO_FATAL_FAILURE(require_kernel_passthrough());
  // The session reports passthrough only when it was negotiated.
  EXPECT_EQ(mounted_->session().passthrough(), GetParam().want_passthrough);

  EXPECT_EQ(mismatched_chunks(mounted_->path("big"), kSize), 0u);
  // The refused open falls back to direct I/O, so it counts as a fallback and not as a passthrough
  // open.
  EXPECT_EQ(fs_->fallback_opens(), 1u);
  EXPECT_EQ(fs_->passthrough_opens(), 0u);
  // The errno from the refused registration is kept so that the two refusal causes can be told
  // apart.
  EXPECT_EQ(fs_->last_backing_error(), GetParam().expected_error);
  EXPECT_GT(fs_->read_calls(), 0u) << "direct I/O reads reach the filesystem";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PassthroughFallbackTest,
    ::testing::Values(
        // Without passthrough negotiated the kernel refuses every registration.
        FallbackCase{"not_negotiated", false, PassthroughMode::on, EPERM},
        // Only regular files can back a handle.
        FallbackCase{"directory_descriptor", true, PassthroughMode::bad_descriptor, EISDIR}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::fuse_session::testing
