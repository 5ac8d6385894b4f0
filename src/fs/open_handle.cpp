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

// The record of handle `fh` in `table`; null, with the warn event, when the number is not open.
const std::shared_ptr<OpenHandle>* open_handle_in(const NodeTable& table, std::uint64_t fh) {
  auto found = table.file_handles.find(fh);
  if (found != table.file_handles.end()) return &found->second;
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "no open handle for file handle", {{"fh", fh}});
  return nullptr;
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

// Counts one operation in flight on `handle` (number `fh`) unless release has closed it. The
// caller holds the node table's lock, under which the handle was found.
std::optional<CountedHandle> count_in_flight(std::uint64_t fh, const std::shared_ptr<OpenHandle>& handle) {
  if (handle->closed.load(std::memory_order_acquire)) return std::nullopt;
  handle->in_flight.fetch_add(1, std::memory_order_acq_rel);
  // Release may have closed it between the two looks; then back out, waking release if this
  // was the last count it waits for.
  if (handle->closed.load(std::memory_order_acquire)) {
    handle->end_operation();
    return std::nullopt;
  }
  return CountedHandle{handle->session, fh, InFlightGuard(handle)};
}

// The first open handle of `table` whose session holds `wanted`, or null. Sessions whose lock is
// taken are passed over: the table lock is held here, and a task holding a session's lock may be
// waiting for the table lock.
const std::pair<const std::uint64_t, std::shared_ptr<OpenHandle>>* free_handle_for(const NodeTable& table,
                                                                                     const SessionKey& wanted) {
  for (const auto& entry : table.file_handles) {
    auto session = entry.second->session->try_read();
    if (session && key_of(**session) == wanted) return &entry;
  }
  return nullptr;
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
  const auto* handle = open_handle_in(*table, fh);
  if (!handle) co_return unexpected(EBADF);
  auto counted = count_in_flight(fh, *handle);
  if (!counted) co_return unexpected(EBADF);
  co_return std::move(*counted);
}

boost::asio::awaitable<Expected<std::optional<CountedHandle>, Errno>> shareable_open_handle(FsState& state, Ino ino) {
  Expected<SessionKey, Errno> wanted = unexpected(EIO);
  {
    auto span = tracing::span("fs:ensure_entry", {{"ino", ino}});
    auto entered = span.enter();
    wanted = co_await ensure_entry(state, ino, false, current_session_key);
  }
  if (!wanted) co_return unexpected(wanted.error());

  std::optional<std::uint64_t> chosen;
  {
    auto table = co_await state.table.read();
    if (const auto* found = free_handle_for(*table, *wanted)) chosen = found->first;
  }
  if (!chosen) co_return std::optional<CountedHandle>{};
  // Released since the scan: the caller opens another one instead.
  auto counted = co_await lookup_open_handle(state, *chosen);
  if (!counted) co_return std::optional<CountedHandle>{};
  co_return std::optional<CountedHandle>(std::move(*counted));
}

std::optional<CountedHandle> try_shareable_open_handle(FsState& state, Ino ino) {
  auto table = state.table.try_read();
  if (!table) return std::nullopt;
  // An inode without a cached slot has no key: the caller's `shareable_open_handle` lists it.
  const auto wanted = current_session_key(**table, ino);
  if (!wanted) return std::nullopt;
  const auto* found = free_handle_for(**table, *wanted);
  if (!found) return std::nullopt;
  return count_in_flight(found->first, found->second);
}

boost::asio::awaitable<Expected<std::shared_ptr<OpenHandle>, Errno>> handle_for(FsState& state, std::uint64_t fh) {
  auto span = tracing::span("fs:session_for_handle", {{"fh", fh}});
  auto entered = span.enter();
  auto table = co_await state.table.read();
  const auto* handle = open_handle_in(*table, fh);
  if (!handle) co_return unexpected(EBADF);
  co_return *handle;
}

boost::asio::awaitable<Expected<std::shared_ptr<SessionLock>, Errno>> session_for_handle(FsState& state,
                                                                                         std::uint64_t fh) {
  auto handle = co_await handle_for(state, fh);
  if (!handle) co_return unexpected(handle.error());
  co_return (*handle)->session;
}

}  // namespace vorn::fs
