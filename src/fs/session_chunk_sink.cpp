#include "fs/session_chunk_sink.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "async/baton.hpp"
#include "fs/backing_completion.hpp"
#include "base/to_errno.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"
#include "transfer/file_io.hpp"

namespace vorn::fs {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;

// What became of one chunk under the session's write lock.
struct Stored {
  bool covered_by_local_writes = false;  // nothing of it was written
};
struct NotActive {};
struct Stopped {};
struct WriteFailed {
  transfer::WriteFailure failure;
  std::uint64_t offset = 0;
};
using ChunkOutcome = std::variant<Stored, NotActive, Stopped, WriteFailed>;

// One chunk waiting for the writer; it lives in its range's store() call until its turn is
// posted, and the writer touches it no more once it has posted it.
struct QueuedChunk {
  QueuedChunk(std::uint64_t at, std::span<const char> chunk) : offset(at), bytes(chunk) {}
  const std::uint64_t offset;
  const std::span<const char> bytes;
  ChunkOutcome outcome;
  bool written = false;
  // Posted once the chunk is written, or when its range is to be the writer.
  async::Baton turn;
};

// The chunks of all the ranges in flight go through one session lock. Handing that lock from
// one range to the next costs a wake-up of another thread per chunk, and the lock stood idle
// most of each hand-off. So the range that finds no writer at work becomes the writer: it
// takes the lock once for every chunk queued by then, its own included, writes each in turn
// exactly as a chunk's own range would, and hands the writer's part to the next queued range.
// Each range still waits for its chunk to be written before it reads on, and reports what
// became of it in its own span. Other users of the session (reads, writes, flushes) get the
// lock between batches, as they did between chunks.
class SessionChunkSink final : public transfer::ChunkSink {
 public:
  SessionChunkSink(std::shared_ptr<SessionLock> session, std::shared_ptr<DownloadCompletion> token)
      : session_(std::move(session)), token_(std::move(token)) {}

  boost::asio::awaitable<Expected<void, Errno>> store(std::uint64_t offset, std::span<const char> chunk) override {
    QueuedChunk mine(offset, chunk);
    if (!join(mine)) co_await mine.turn.wait();
    if (!mine.written) co_await write_queued(mine);
    co_return report(mine);
  }

  void body_length(std::uint64_t total) override {
    std::uint64_t known = reported_.load(std::memory_order_relaxed);
    while (total > known && !reported_.compare_exchange_weak(known, total, std::memory_order_relaxed)) {
    }
  }

 private:
  // Queues the chunk; true when no writer is at work, and the caller becomes it.
  bool join(QueuedChunk& chunk) {
    std::lock_guard lock(mutex_);
    queue_.push_back(&chunk);
    if (writer_at_work_) return false;
    writer_at_work_ = true;
    return true;
  }

  // As the writer: one hold of the lock for every chunk queued by the time it is granted, then
  // the writer's part passes to the next queued chunk's range, if any.
  boost::asio::awaitable<void> write_queued(QueuedChunk& mine) {
    std::deque<QueuedChunk*> batch;
    {
      auto guard = co_await session_->write();
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
      }
      for (QueuedChunk* chunk : batch) {
        chunk->outcome = write_chunk(*guard, chunk->offset, chunk->bytes);
        chunk->written = true;
      }
      // Reads waiting for these bytes go on now.
      token_->wake_arrived([&](std::uint64_t offset, std::uint64_t end) { return range_arrived(*guard, offset, end); });
    }
    QueuedChunk* next_writer = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        writer_at_work_ = false;
      } else {
        next_writer = queue_.front();
      }
    }
    for (QueuedChunk* chunk : batch) {
      if (chunk != &mine) chunk->turn.post();
    }
    if (next_writer) next_writer->turn.post();
  }

  // Under the session's write lock. Only the session's current download may write: an open
  // that truncated the file, or a newer download, has taken its place.
  ChunkOutcome write_chunk(FileSession& session, std::uint64_t offset, std::span<const char> chunk) const noexcept {
    try {
      const std::uint64_t chunk_end = offset + chunk.size();
      if (!session.backing || session.backing->active_download != token_) return NotActive{};
      if (token_->stopped()) return Stopped{};
      const int fd = session.backing->fd.get();
      for (const auto& gap : session.written.missing(offset, chunk_end)) {
        transfer::WriteFailure failure;
        const auto* from = chunk.data() + (gap.start - offset);
        if (!transfer::write_all_at(fd, from, gap.end - gap.start, gap.start, failure)) {
          return WriteFailed{std::move(failure), gap.start};
        }
      }
      session.backing->fetched.insert(offset, chunk_end);
      session.backing->reported_body =
          std::max(session.backing->reported_body, reported_.load(std::memory_order_relaxed));
      return Stored{session.written.contains(offset, chunk_end)};
    } catch (const std::exception& e) {
      return WriteFailed{transfer::WriteFailure{EIO, e.what()}, offset};
    }
  }

  // In the chunk's own range, after its turn: the events and the line the chunk owes.
  static Expected<void, Errno> report(const QueuedChunk& chunk) {
    if (const auto* stored = std::get_if<Stored>(&chunk.outcome)) {
      if (stored->covered_by_local_writes) {
        tracing::event(Level::Info, kDefaultTarget, "download chunk skipped because local writes cover full range");
      }
      return {};
    }
    // The sink's way of ending the download at once: no attempt is repeated.
    if (std::holds_alternative<Stopped>(chunk.outcome)) return unexpected(ECANCELED);
    if (std::holds_alternative<NotActive>(chunk.outcome)) {
      tracing::event(Level::Warn, kDefaultTarget, "download part ignored because it is no longer active");
      return unexpected(EIO);
    }
    const auto& failed = std::get<WriteFailed>(chunk.outcome);
    tracing::event(Level::Error, kDefaultTarget, "backing file write failed",
                   {{"error", failed.failure.text}, {"write_offset", failed.offset}});
    tracing::print_operator_line("failed to write backing file at offset " + std::to_string(failed.offset) + ": " +
                                 failed.failure.text);
    return unexpected(to_errno(failed.failure.os_error));
  }

  std::shared_ptr<SessionLock> session_;
  std::shared_ptr<DownloadCompletion> token_;
  // The longest body the download's answers have reported so far.
  std::atomic<std::uint64_t> reported_{0};
  std::mutex mutex_;  // guards the queue and the writer's part
  std::deque<QueuedChunk*> queue_;
  bool writer_at_work_ = false;
};

}  // namespace

std::shared_ptr<transfer::ChunkSink> session_chunk_sink(std::shared_ptr<SessionLock> session,
                                                        std::shared_ptr<DownloadCompletion> token) {
  return std::make_shared<SessionChunkSink>(std::move(session), std::move(token));
}

}  // namespace vorn::fs
