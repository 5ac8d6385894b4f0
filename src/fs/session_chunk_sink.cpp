#include "fs/session_chunk_sink.hpp"

#include <string>

#include "base/to_errno.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"
#include "transfer/file_io.hpp"

namespace vorn::fs {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;

class SessionChunkSink final : public transfer::ChunkSink {
 public:
  SessionChunkSink(std::shared_ptr<SessionLock> session, std::shared_ptr<DownloadCompletion> token)
      : session_(std::move(session)), token_(std::move(token)) {}

  boost::asio::awaitable<Expected<void, Errno>> store(std::uint64_t offset, std::span<const char> chunk) override {
    const std::uint64_t chunk_end = offset + chunk.size();
    auto guard = co_await session_->write();
    // Only the session's current download may write: an open that truncated the file, or a
    // newer download, has taken its place.
    if (!guard->backing || guard->backing->active_download != token_) {
      tracing::event(Level::Warn, kDefaultTarget, "download part ignored because it is no longer active");
      co_return unexpected(EIO);
    }
    const int fd = guard->backing->fd.get();
    for (const auto& gap : guard->written.missing(offset, chunk_end)) {
      transfer::WriteFailure failure;
      const auto* from = chunk.data() + (gap.start - offset);
      if (!transfer::write_all_at(fd, from, gap.end - gap.start, gap.start, failure)) {
        tracing::event(Level::Error, kDefaultTarget, "backing file write failed",
                       {{"error", failure.text}, {"write_offset", gap.start}});
        tracing::print_operator_line("failed to write backing file at offset " + std::to_string(gap.start) + ": " +
                                     failure.text);
        co_return unexpected(to_errno(failure.os_error));
      }
    }
    if (guard->written.contains(offset, chunk_end)) {
      tracing::event(Level::Info, kDefaultTarget, "download chunk skipped because local writes cover full range");
    }
    co_return Expected<void, Errno>{};
  }

 private:
  std::shared_ptr<SessionLock> session_;
  std::shared_ptr<DownloadCompletion> token_;
};

}  // namespace

std::shared_ptr<transfer::ChunkSink> session_chunk_sink(std::shared_ptr<SessionLock> session,
                                                        std::shared_ptr<DownloadCompletion> token) {
  return std::make_shared<SessionChunkSink>(std::move(session), std::move(token));
}

}  // namespace vorn::fs
