#include "fs/backing_completion.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "fs/backing_file.hpp"
#include "fs/file_slot_expiry.hpp"
#include "fs/fs_state.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

boost::asio::awaitable<Expected<void, Errno>> complete_backing_file(FsState& state,
                                                                    std::shared_ptr<SessionLock> session) {
  auto ensured = co_await ensure_backing_file(state.remote, session);
  // ESTALE: the remote body is shorter than the session expected.
  if (ensured || ensured.error() != ESTALE) co_return ensured;
  std::string path;
  {
    auto guard = co_await session->read();
    path = guard->path;
  }
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                 "cached file attributes expired: the remote body is shorter", {{"path", path}});
  co_await expire_file_and_renewal(state, std::move(path));
  co_return unexpected(EIO);
}

}  // namespace vorn::fs
