#include "fs/backing_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/os_error.hpp"
#include "base/to_errno.hpp"
#include "fs/download_completion.hpp"
#include "fs/session_chunk_sink.hpp"
#include "interval/temp_file.hpp"
#include "tracing/debug_text.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"
#include "transfer/download.hpp"
#include "transfer/file_io.hpp"

namespace vorn::fs {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;
using tracing::debug_optional_text;

// ftruncate takes a signed length.
constexpr std::uint64_t kLargestFileLength = std::numeric_limits<off_t>::max();

// The text of an exception that escaped the download: its what(), when it has one.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Publishes a started download's outcome exactly once. If the starter never gets to publish
// (its task is dropped, or something throws), the guard publishes EIO so waiters are released,
// and retires the download from the session so the next call starts afresh.
class DownloadPublisher {
 public:
  DownloadPublisher(boost::asio::any_io_executor executor, std::shared_ptr<SessionLock> session,
                    std::shared_ptr<DownloadCompletion> token)
      : executor_(std::move(executor)), session_(std::move(session)), token_(std::move(token)) {}
  DownloadPublisher(const DownloadPublisher&) = delete;
  DownloadPublisher& operator=(const DownloadPublisher&) = delete;

  ~DownloadPublisher() {
    if (published_) return;
    set_result_and_wake(*token_, EIO);
    if (auto guard = session_->try_write()) {
      retire(**guard, token_.get());
      return;
    }
    // The lock cannot be awaited here; a small task retires the download once it can.
    tracing::spawn_detached(executor_, [](std::shared_ptr<SessionLock> session,
                                          std::shared_ptr<DownloadCompletion> token) -> boost::asio::awaitable<void> {
      auto guard = co_await session->write();
      retire(*guard, token.get());
    }(session_, token_));
  }

  void publish(Errno code) {
    published_ = true;
    set_result_and_wake(*token_, code);
  }

 private:
  static void retire(FileSession& session, const DownloadCompletion* token) {
    if (session.backing && session.backing->active_download.get() == token) session.backing->retire_download();
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SessionLock> session_;
  std::shared_ptr<DownloadCompletion> token_;
  bool published_ = false;
};

BegunDownload::BegunDownload() = default;
BegunDownload::BegunDownload(BegunDownload&&) noexcept = default;
BegunDownload& BegunDownload::operator=(BegunDownload&&) noexcept = default;
BegunDownload::~BegunDownload() = default;

Expected<int, Errno> create_backing_file(FileSession& session) {
  if (session.backing) return session.backing->fd.get();
  auto made = interval::create_unlinked_temp_file();
  if (!made) {
    tracing::print_operator_line(made.error().line());
    return unexpected(made.error().caller_errno());
  }
  session.backing.emplace();
  session.backing->fd = std::move(*made);
  return session.backing->fd.get();
}

Expected<BegunDownload, Errno> begin_download(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<SessionLock> session, FileSession& locked) {
  auto created = create_backing_file(locked);
  if (!created) return unexpected(created.error());
  const int fd = *created;
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return unexpected(to_errno(errno));
  const std::uint64_t remote_size = locked.attr.size;
  // Bytes written past the remote size stay; a shorter file is extended with zeros.
  const std::uint64_t length = std::max(static_cast<std::uint64_t>(meta.st_size), remote_size);
  // A length past the largest offset would reach ftruncate negative, and fail as an invalid
  // argument rather than as the file being too large.
  if (length > kLargestFileLength || ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    const int error = length > kLargestFileLength ? EFBIG : errno;
    tracing::print_operator_line("failed to size backing file to " + std::to_string(length) +
                                 " before download: " + os_error_message(error));
    return unexpected(to_errno(error));
  }
  BegunDownload begun;
  begun.remote_size = remote_size;
  // Local bytes with nothing remote expected before them: make sure the body really is
  // empty, or the zeros in front of those bytes would replace the remote ones at the upload.
  begun.probe_empty = remote_size == 0 && length > 0;
  begun.node_id = locked.node_id;
  begun.token = std::make_shared<DownloadCompletion>();
  locked.backing->retire_download();
  locked.backing->active_download = begun.token;
  begun.publisher = std::make_unique<DownloadPublisher>(tracing::runtime_executor(executor), std::move(session), begun.token);
  tracing::event(Level::Info, kDefaultTarget, "backing file download start",
                 {{"path", locked.path},
                  {"node_id", begun.node_id},
                  {"version", debug_optional_text(locked.version)},
                  {"size", remote_size}});
  return begun;
}

boost::asio::awaitable<DownloadEnd> run_download(const rest::RemoteServices& services,
                                                 std::shared_ptr<SessionLock> session, BegunDownload begun,
                                                 transfer::RetryPacing pacing) {
  const auto& token = begun.token;
  Errno code = 0;
  bool longer_body = false;
  {
    auto download_span =
        tracing::span("network:vorn.download_file", {{"node_id", begun.node_id}, {"expected_size", tracing::empty}});
    auto in_download = download_span.enter();
    Expected<std::uint64_t, Errno> downloaded = unexpected(EIO);
    try {
      downloaded = co_await transfer::download_file(services, begun.remote_size, begun.node_id,
                                                    session_chunk_sink(session, token), pacing, begun.probe_empty);
    } catch (...) {
      // Failures are values beyond this point (EIO); the cause still goes to the trace.
      tracing::event(Level::Error, kDefaultTarget, "backing file download ended with an exception",
                     {{"error", exception_text(std::current_exception())}});
    }
    if (downloaded) {
      tracing::event(Level::Info, kDefaultTarget, "backing file download finished", {{"downloaded", *downloaded}});
      // Bytes that local writes cover count as received: this is the body's length.
      longer_body = *downloaded > begun.remote_size;
    } else {
      code = downloaded.error();
    }
  }

  auto finish = co_await session->write();
  if (finish->backing && finish->backing->active_download == token) {
    finish->backing->retire_download();
    if (code == 0) finish->backing->complete = true;
  } else {
    tracing::event(Level::Warn, kDefaultTarget, "download finished after it was superseded");
    // An open that truncated the file took the download's place: the file is whole as it is
    // now, which is all its callers waited for. Any other takeover leaves them without it.
    code = finish->backing && finish->backing->complete ? 0 : EIO;
    // What the withdrawn download found says nothing about the file as it is now.
    longer_body = false;
  }
  finish.unlock();
  begun.publisher->publish(code);
  co_return DownloadEnd{code, code == 0 && longer_body};
}

boost::asio::awaitable<Expected<void, Errno>> ensure_backing_file(const rest::RemoteServices& services,
                                                                  std::shared_ptr<SessionLock> session,
                                                                  transfer::RetryPacing pacing, bool* longer_body) {
  auto span = tracing::span("fs:ensure_backing_file");
  auto in_span = span.enter();
  const auto executor = co_await boost::asio::this_coro::executor;

  for (;;) {
    auto guard = co_await session->write();
    if (guard->backing && guard->backing->complete) {
      tracing::event(Level::Info, kDefaultTarget, "backing file already downloaded");
      co_return Expected<void, Errno>{};
    }
    if (guard->backing && guard->backing->active_download) {
      // Another call's download is running: wait for its outcome without holding the lock.
      auto running = guard->backing->active_download;
      guard.unlock();
      auto joined = co_await running->join();
      if (!joined) co_return unexpected(joined.error());
      continue;  // finds the session complete, or starts a stopped download anew
    }

    // This call starts the download; everything up to installing it happens under this one
    // hold of the lock, so at most one download runs per session.
    auto begun = begin_download(executor, session, *guard);
    if (!begun) co_return unexpected(begun.error());
    guard.unlock();
    const DownloadEnd end = co_await run_download(services, session, std::move(*begun), pacing);
    if (end.code != 0) co_return unexpected(end.code);
    if (longer_body) *longer_body = end.longer_body;
    co_return Expected<void, Errno>{};
  }
}

}  // namespace vorn::fs
