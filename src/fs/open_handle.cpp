#include "fs/open_handle.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"
#include "fs/sessions.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

void report_no_handle(std::uint64_t fh) {
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "no open handle for file handle", {{"fh", fh}});
}

// The key of the session that an open of file `ino` would share now.
Expected<SessionKey, Errno> current_session_key(const NodeTable& table, Ino ino) {
  const auto path = table.paths.path_of(ino);
  const NodeEntry* slot = table.slots.find(ino);
  if (!path || !slot) return unexpected(EIO);
  if (std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  const auto* file = std::get_if<File>(slot);
  if (!file) return unexpected(EISDIR);
  return session_key(*path, file->info);
}

}  // namespace

void OpenHandle::end_operation() {
  if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) idle.notify_all();
}

InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void InFlightGuard::reset() {
  if (auto handle = std::move(handle_)) handle->end_operation();
}

boost::asio::awaitable<Expected<CountedHandle, Errno>> lookup_open_handle(FsState& state, std::uint64_t fh) {
  auto table = co_await state.table.read();
  auto found = table->file_handles.find(fh);
  if (found == table->file_handles.end()) {
    report_no_handle(fh);
    co_return unexpected(EBADF);
  }
  const std::shared_ptr<OpenHandle>& handle = found->second;
  if (handle->closed.load(std::memory_order_acquire)) co_return unexpected(EBADF);
  handle->in_flight.fetch_add(1, std::memory_order_acq_rel);
  // Release may have closed it between the two looks; then back out, waking release if this
  // was the last count it waits for.
  if (handle->closed.load(std::memory_order_acquire)) {
    handle->end_operation();
    co_return unexpected(EBADF);
  }
  co_return CountedHandle{handle->session, fh, InFlightGuard(handle)};
}

boost::asio::awaitable<Expected<std::optional<CountedHandle>, Errno>> shareable_open_handle(FsState& state, Ino ino) {
  Expected<SessionKey, Errno> wanted = unexpected(EIO);
  {
    auto span = tracing::span("fs:ensure_entry", {{"ino", ino}});
    auto entered = span.enter();
    wanted = co_await ensure_entry(state, ino, false, current_session_key);
  }
  if (!wanted) co_return unexpected(wanted.error());

  // Sessions whose lock is taken are passed over: the table lock is held here, and a task
  // holding a session's lock may be waiting for the table lock.
  std::optional<std::uint64_t> chosen;
  {
    auto table = co_await state.table.read();
    for (const auto& [fh, handle] : table->file_handles) {
      auto session = handle->session->try_read();
      if (!session) continue;
      if (key_of(**session) == *wanted) {
        chosen = fh;
        break;
      }
    }
  }
  if (!chosen) co_return std::optional<CountedHandle>{};
  // Released since the scan: the caller opens another one instead.
  auto counted = co_await lookup_open_handle(state, *chosen);
  if (!counted) co_return std::optional<CountedHandle>{};
  co_return std::optional<CountedHandle>(std::move(*counted));
}

std::optional<CountedHandle> try_shareable_open_handle(FsState& state, Ino ino) {
  auto table = state.table.try_read();
  if (!table || !(*table)->slots.find(ino)) return std::nullopt;
  const auto wanted = current_session_key(**table, ino);
  if (!wanted) return std::nullopt;
  for (const auto& [fh, handle] : (*table)->file_handles) {
    {
      auto session = handle->session->try_read();
      if (!session || key_of(**session) != *wanted) continue;
    }
    if (handle->closed.load(std::memory_order_acquire)) continue;
    handle->in_flight.fetch_add(1, std::memory_order_acq_rel);
    // As in `lookup_open_handle`: a release that closed it meanwhile gets its count back.
    if (handle->closed.load(std::memory_order_acquire)) {
      handle->end_operation();
      continue;
    }
    return CountedHandle{handle->session, fh, InFlightGuard(handle)};
  }
  return std::nullopt;
}

boost::asio::awaitable<Expected<std::shared_ptr<OpenHandle>, Errno>> handle_for(FsState& state, std::uint64_t fh) {
  auto span = tracing::span("fs:session_for_handle", {{"fh", fh}});
  auto entered = span.enter();
  auto table = co_await state.table.read();
  auto found = table->file_handles.find(fh);
  if (found == table->file_handles.end()) {
    report_no_handle(fh);
    co_return unexpected(EBADF);
  }
  co_return found->second;
}

boost::asio::awaitable<Expected<std::shared_ptr<SessionLock>, Errno>> session_for_handle(FsState& state,
                                                                                         std::uint64_t fh) {
  auto handle = co_await handle_for(state, fh);
  if (!handle) co_return unexpected(handle.error());
  co_return (*handle)->session;
}

}  // namespace vorn::fs
