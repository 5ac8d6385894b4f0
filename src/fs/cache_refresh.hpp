// The discipline of the table lock: answer from the cache under the read lock, or list the path
// with no lock held and then apply the listing and answer under one hold of the write lock.
//
// A check is a plain function `(const NodeTable&, Ino) -> Expected<T, Errno>` that only reads
// the table and never waits; it may run under the read lock or under the refresh's write lock.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_table.hpp"
#include "fs/operations.hpp"

namespace vorn::fs {

struct FsState;

// A borrowed check with its result type erased: 0 once the check has run (its result is kept
// by the owner), never called when the refresh failed first.
class TableCheck {
 public:
  template <class F>
    requires(!std::same_as<std::decay_t<F>, TableCheck>)
  explicit TableCheck(F& f) noexcept
      : object_(&f), call_([](void* o, const NodeTable& t, Ino ino) { (*static_cast<F*>(o))(t, ino); }) {}
  void operator()(const NodeTable& table, Ino ino) const { call_(object_, table, ino); }

 private:
  void* object_;
  void (*call_)(void*, const NodeTable&, Ino);
};

namespace detail {
boost::asio::awaitable<Errno> refresh_and_then(FsState& state, std::string path, TableCheck check,
                                               OnRemoteWait on_wait);
boost::asio::awaitable<Errno> ensure_entry(FsState& state, Ino ino, bool needs_listing, TableCheck check,
                                           OnRemoteWait on_wait);
}  // namespace detail

template <class F>
using CheckResult = std::invoke_result_t<F&, const NodeTable&, Ino>;

// Lists `path` (no lock held), applies the listing and runs `check` on the path's inode under
// one hold of the write lock. A listing that a local namespace change confirmed while it
// travelled would undo is fetched again. `on_wait` is told before each fetch. Runs in its own span
// "fs:refresh_and_then" {path}. The caller must not hold the table lock.
template <class F>
boost::asio::awaitable<CheckResult<F>> refresh_and_then(FsState& state, std::string path, F check,
                                                        OnRemoteWait on_wait = ignore_remote_wait) {
  std::optional<CheckResult<F>> out;
  auto keep = [&](const NodeTable& table, Ino ino) { out.emplace(check(table, ino)); };
  const Errno failed = co_await detail::refresh_and_then(state, std::move(path), TableCheck(keep), on_wait);
  if (failed != 0) co_return unexpected(failed);
  co_return std::move(*out);
}

// Runs `check` on `ino` under the read lock when its slot is there (and listed, when
// `needs_listing`); otherwise refreshes the inode's path first, telling `on_wait`. The caller
// opens the span "fs:ensure_entry" {ino} around the call and holds no table lock.
template <class F>
boost::asio::awaitable<CheckResult<F>> ensure_entry(FsState& state, Ino ino, bool needs_listing, F check,
                                                    OnRemoteWait on_wait = ignore_remote_wait) {
  std::optional<CheckResult<F>> out;
  auto keep = [&](const NodeTable& table, Ino at) { out.emplace(check(table, at)); };
  const Errno failed = co_await detail::ensure_entry(state, ino, needs_listing, TableCheck(keep), on_wait);
  if (failed != 0) co_return unexpected(failed);
  co_return std::move(*out);
}

// Drops every inode slot; paths keep their numbers, handles and sessions stay. The caller runs
// it inside its span "cache:clear_inode_slots".
boost::asio::awaitable<void> clear_inode_slots(FsState& state);

}  // namespace vorn::fs
