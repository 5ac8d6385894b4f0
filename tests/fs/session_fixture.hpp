// An emulator-backed mount state for the open-file operations, with real backing files in a
// temporary directory of the test's own, and short helpers that run one operation each.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fs/file_session.hpp"
#include "fs/flush_release.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "fs/operations.hpp"
#include "fs/sessions.hpp"
#include "support/eventually.hpp"
#include "support/service_fixture.hpp"
#include "tracing/spawn.hpp"

namespace vorn::fs::testing {

class SessionTest : public vorn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    char pattern[] = "/tmp/vorn-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmpdir_ = pattern;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    state = make_fs_state(services(), read_only());
  }
  void TearDown() override {
    state.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(tmpdir_, ignored);
  }
  virtual bool read_only() const { return false; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.run(std::move(task));
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return tracing::spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  }
  template <class T>
  static bool finished(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // The inode of `path`, looked up from the root as the kernel would.
  Ino resolve(std::string_view path) {
    Ino at = kRootIno;
    std::size_t pos = 1;
    while (pos < path.size()) {
      const std::size_t slash = std::min(path.find('/', pos), path.size());
      auto attr = run(lookup_node(*state, at, std::string(path.substr(pos, slash - pos))));
      if (!attr) return 0;
      at = attr->ino;
      pos = slash + 1;
    }
    return at;
  }

  std::uint64_t open_ok(std::string_view path, std::int32_t flags = kOpenReadWrite) {
    auto opened = run(open(*state, resolve(path), flags));
    EXPECT_TRUE(opened) << path << ": " << opened.error();
    return opened ? opened->fh : 0;
  }
  Expected<std::uint32_t, Errno> write_at(std::uint64_t fh, std::int64_t offset, std::string_view bytes) {
    return run(write(*state, 0, fh, offset, std::span<const char>(bytes.data(), bytes.size())));
  }
  // A read as a front end makes it: the handle counted in flight around the core's read.
  Expected<std::string, Errno> read_at(std::uint64_t fh, std::uint64_t offset, std::uint32_t size) {
    auto handle = run(lookup_open_handle(*state, fh));
    if (!handle) return unexpected(handle.error());
    auto bytes = run(read(*state, 0, *handle, offset, size));
    if (!bytes) return unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }
  Errno fsync_errno(std::uint64_t fh) {
    auto done = run(fsync(*state, 0, fh, true));
    return done ? 0 : done.error();
  }
  Errno release_errno(std::uint64_t fh) {
    auto done = run(release(*state, 0, fh, 0));
    return done ? 0 : done.error();
  }

  std::shared_ptr<OpenHandle> handle(std::uint64_t fh) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    auto found = (*table)->file_handles.find(fh);
    return found == (*table)->file_handles.end() ? nullptr : found->second;
  }
  // Polled while another task may hold the table lock: busy counts as still there.
  bool handle_listed(std::uint64_t fh) {
    auto table = state->table.try_read();
    return !table || (*table)->file_handles.contains(fh);
  }
  std::shared_ptr<SessionLock> session_of(std::uint64_t fh) {
    auto h = handle(fh);
    return h ? h->session : nullptr;
  }
  // A copy of what a session holds that tests look at; the lock must be free.
  struct SessionView {
    std::string path;
    std::optional<std::string> version;
    bool dirty = false;
    bool complete = false;
    bool has_backing = false;
    bool written_empty = true;
  };
  // A read is answered once its own bytes are in; the file's download finishes in a task of its
  // own, which holds the session for a moment after. Waits until the file is complete and that
  // task has let the session go.
  bool downloaded(const std::shared_ptr<SessionLock>& session) {
    return vorn::testing::eventually([&] {
      auto guard = session->try_write();
      return guard && (*guard)->backing && (*guard)->backing->complete;
    });
  }
  SessionView view(const std::shared_ptr<SessionLock>& session) {
    auto guard = session->try_read();
    EXPECT_TRUE(guard) << "session lock is held";
    if (!guard) return {};
    const FileSession& s = **guard;
    return {s.path, s.version, s.dirty, s.backing && s.backing->complete, s.backing.has_value(), s.written.empty()};
  }
  std::shared_ptr<SessionLock> filed_under(const SessionKey& key) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    return find_session(**table, key);
  }
  std::uint64_t count(emulator::RouteKind kind) const { return emulator->request_count(kind); }
  std::string version_of(std::string_view path) const {
    auto node = emulator->find(path);
    return node ? node->version_id : std::string();
  }

  std::shared_ptr<FsState> state;

 private:
  std::string tmpdir_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace vorn::fs::testing
