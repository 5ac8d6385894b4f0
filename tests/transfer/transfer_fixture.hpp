// Emulator-backed fixture of the transfer tests: recorded retry pauses, a sink that keeps a
// download's bytes in a file, reads of descriptors and waits for other tasks to reach a point.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "emulator/digest.hpp"
#include "interval/temp_file.hpp"
#include "support/eventually.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"
#include "transfer/download.hpp"
#include "transfer/retry_pacing.hpp"

namespace vorn::transfer::testing {

using std::chrono::milliseconds;
using vorn::testing::eventually;

// The pauses a transfer asked for, in order; the pause itself returns at once.
class PauseLog {
 public:
  RetryPacing pacing() {
    return RetryPacing{[self = shared_from()](milliseconds d) { return record(self, d); }};
  }
  std::vector<milliseconds> pauses() const {
    std::lock_guard lock(state_->mutex);
    return state_->pauses;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<milliseconds> pauses;
  };
  std::shared_ptr<State> shared_from() const { return state_; }
  static boost::asio::awaitable<void> record(std::shared_ptr<State> state, milliseconds d) {
    std::lock_guard lock(state->mutex);
    state->pauses.push_back(d);
    co_return;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Keeps every chunk at its offset in a private temporary file, as a backing file would.
class FileSink final : public ChunkSink {
 public:
  FileSink() {
    auto made = interval::create_unlinked_temp_file();
    EXPECT_TRUE(made);
    if (made) file_ = std::move(*made);
  }
  int fd() const { return file_.get(); }

  boost::asio::awaitable<Expected<void, Errno>> store(std::uint64_t offset, std::span<const char> chunk) override {
    const ssize_t n = ::pwrite(file_.get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(chunk.size())) co_return unexpected(n < 0 ? errno : EIO);
    co_return Expected<void, Errno>{};
  }

 private:
  OwnedFd file_;
};

class TransferFixture : public vorn::testing::ServiceFixture {
 protected:
  static std::string read_fd(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

  static off_t file_length(int fd) { return ::lseek(fd, 0, SEEK_END); }

  static std::string sha256_of_fd(int fd, std::uint64_t size) {
    emulator::Sha256 hash;
    constexpr std::size_t kStep = 4 << 20;
    for (std::uint64_t offset = 0; offset < size; offset += kStep) {
      hash.update(read_fd(fd, offset, static_cast<std::size_t>(std::min<std::uint64_t>(kStep, size - offset))));
    }
    return hash.hex_digest();
  }

  // Every field of every event and span, and the standard error text, are free of `secret`.
  static void expect_nowhere(const tracing::CaptureSink& capture, const std::string& stderr_text,
                             const std::string& secret) {
    auto check = [&](const tracing::Fields& fields, const std::string& where) {
      for (const auto& f : fields) {
        if (const auto* text = std::get_if<std::string>(&f.value)) {
          EXPECT_EQ(text->find(secret), std::string::npos) << where << " field " << f.name;
        }
      }
    };
    for (const auto& e : capture.events()) check(e.fields, "event " + e.message);
    for (const auto& s : capture.spans()) check(s.fields, "span " + s.name);
    EXPECT_EQ(stderr_text.find(secret), std::string::npos);
  }

  PauseLog pause_log;
};

// Each standard-error line begins with its expected text, in order, and there are no others
// (a dropped body ends with the client's own words, so only the beginnings are fixed).
inline void expect_lines_start_with(const std::string& text, const std::vector<std::string>& prefixes) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), prefixes.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i];
}

}  // namespace vorn::transfer::testing
