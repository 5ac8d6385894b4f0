#include "fs/open_handle.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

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
  handle->uses.fetch_add(1, std::memory_order_relaxed);
  return CountedHandle{handle->session, fh, InFlightGuard(handle)};
}

// An open handle of `table` on the session that an open of `wanted` would share now, counted in
// flight; nothing when no handle holds that session. The handle is matched by its session, not by
// a look inside the session: that needs the session's lock, which a task writing the download's
// chunks holds often, and a read that passed over its busy session would open a handle of its
// own, once for every such miss.
std::optional<CountedHandle> count_handle_sharing(const NodeTable& table, const SessionKey& wanted) {
  const std::shared_ptr<SessionLock> session = find_session(table, wanted);
  if (!session) return std::nullopt;
  for (const auto& [fh, handle] : table.file_handles) {
    if (handle->session != session) continue;
    if (auto counted = count_in_flight(fh, handle)) return counted;
  }
  return std::nullopt;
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

boost::asio::awaitable<std::optional<HandleUses>> handle_uses(FsState& state, std::uint64_t fh) {
  auto table = co_await state.table.read();
  auto found = table->file_handles.find(fh);
  if (found == table->file_handles.end()) co_return std::nullopt;
  const OpenHandle& handle = *found->second;
  co_return HandleUses{handle.uses.load(std::memory_order_relaxed), handle.in_flight.load(std::memory_order_acquire)};
}

boost::asio::awaitable<std::vector<std::uint64_t>> open_file_handles(FsState& state) {
  auto table = co_await state.table.read();
  std::vector<std::uint64_t> handles;
  handles.reserve(table->file_handles.size());
  for (const auto& [fh, handle] : table->file_handles) handles.push_back(fh);
  co_return handles;
}

boost::asio::awaitable<Expected<std::optional<CountedHandle>, Errno>> shareable_open_handle(FsState& state, Ino ino) {
  Expected<SessionKey, Errno> wanted = unexpected(EIO);
  {
    auto span = tracing::span("fs:ensure_entry", {{"ino", ino}});
    auto entered = span.enter();
    wanted = co_await ensure_entry(state, ino, false, current_session_key);
  }
  if (!wanted) co_return unexpected(wanted.error());

  auto table = co_await state.table.read();
  co_return count_handle_sharing(*table, *wanted);
}

std::optional<CountedHandle> try_shareable_open_handle(FsState& state, Ino ino) {
  auto table = state.table.try_read();
  if (!table) return std::nullopt;
  // An inode without a cached slot has no key: the caller's `shareable_open_handle` lists it.
  const auto wanted = current_session_key(**table, ino);
  if (!wanted) return std::nullopt;
  return count_handle_sharing(**table, *wanted);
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

boost::asio::awaitable<std::optional<std::uint64_t>> handle_open_on(FsState& state, Ino ino) {
  auto table = co_await state.table.read();
  for (const auto& [fh, handle] : table->file_handles) {
    if (handle->ino == ino && !handle->closed.load(std::memory_order_acquire)) co_return fh;
  }
  co_return std::nullopt;
}

}  // namespace vorn::fs
