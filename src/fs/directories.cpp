// Directory listings for the front ends: directory handles with their cursor (FUSE) and pages
// of children (NFS), over the listings of dir_listing.hpp.
#include <cerrno>

#include "fs/cache_refresh.hpp"
#include "fs/dir_listing.hpp"
#include "fs/fs_state.hpp"
#include "fs/operations.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

boost::asio::awaitable<Expected<std::uint64_t, Errno>> opendir(FsState& state, Ino ino) {
  auto span = tracing::span("fs:opendir", {{"ino", ino}});
  auto entered = span.enter();
  auto attr = co_await get_node(state, ino);
  if (!attr) co_return unexpected(attr.error());
  if (attr->kind != FileKind::Directory) co_return unexpected(ENOTDIR);
  const std::uint64_t fh = state.handle_counter.next();
  {
    auto table = co_await state.cache.write();
    table->dir_handles.insert_or_assign(fh, DirHandle{});
  }
  co_return fh;
}

boost::asio::awaitable<Expected<DirListing, Errno>> readdir(FsState& state, Ino ino, std::uint64_t fh,
                                                            std::int64_t offset, std::size_t reply_bytes) {
  auto span = tracing::span("fs:readdir", {{"ino", ino}, {"fh", fh}, {"offset", tracing::empty}});
  auto entered = span.enter();
  ListingStart start;
  {
    auto table = co_await state.cache.read();
    auto handle = table->dir_handles.find(fh);
    start = listing_start(handle == table->dir_handles.end() ? nullptr : &handle->second, offset);
  }
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
  auto ensuring = ensure.enter();
  co_return co_await ensure_entry(state, ino, true, [&](const NodeTable& table, Ino at) {
    return readdir_listing(table, at, start, reply_bytes);
  });
}

boost::asio::awaitable<void> remember_dir_reply(FsState& state, std::uint64_t fh, DirListing listing,
                                                std::size_t sent) {
  auto table = co_await state.cache.write();
  auto handle = table->dir_handles.find(fh);
  if (handle != table->dir_handles.end()) remember_reply(handle->second, std::move(listing), sent);
}

boost::asio::awaitable<void> releasedir(FsState& state, std::uint64_t fh) {
  auto span = tracing::span("fs:releasedir", {{"fh", fh}});
  auto entered = span.enter();
  auto table = co_await state.cache.write();
  table->dir_handles.erase(fh);
}

boost::asio::awaitable<Expected<ChildListing, Errno>> list_children(FsState& state, Ino dir, Ino start_after,
                                                                    std::size_t max_entries) {
  auto span = tracing::span("fs:ensure_entry", {{"ino", dir}});
  auto entered = span.enter();
  co_return co_await ensure_entry(state, dir, true, [&](const NodeTable& table, Ino at) {
    return list_children(table, at, start_after, max_entries);
  });
}

}  // namespace vorn::fs
