/*
 * Under the table's write lock, drops the cached slot of `path` and forgets its local renewal.
 */
#include "fs/file_slot_expiry.hpp"

#include "fs/fs_state.hpp"
#include "fs/node_table.hpp"

namespace vorn::fs {

boost::asio::awaitable<void> expire_file_and_renewal(FsState& state, std::string path) {
  auto table = co_await state.table.write();
  expire_file_slot(*table, path);
  // The table guard is still held here, so both changes happen under one write lock.
  state.renewals.forget(path);
}

}  // namespace vorn::fs
