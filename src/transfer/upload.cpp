#include "transfer/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/os_error.hpp"
#include "base/to_errno.hpp"
#include "http/status.hpp"
#include "rest/get_subtree.hpp"
#include "rest/upload_calls.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"
#include "transfer/bounded_window.hpp"
#include "transfer/file_io.hpp"
#include "transfer/part_buffers.hpp"

// g++ 12 takes Asio's coroutine frames (aligned_alloc, released through free) for a mismatched
// new/delete pair when it inlines the frame allocation of a large coroutine here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::transfer {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;

constexpr std::string_view kContentType = "application/octet-stream";
// A part's answer body is never used; one longer than this is not worth keeping its
// connection for, and is dropped with it.
constexpr std::uint64_t kDrainedAnswerBytes = 64 * 1024;

// An ETag goes back to the service verbatim inside JSON, so only visible ASCII and tabs pass.
bool is_usable_etag(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// Whether the file holds every byte of the part.
Expected<void, Errno> file_reaches_end_of(int fd, const UploadPart& part) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(to_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) < part.offset + part.length) return unexpected(EIO);
  return {};
}

// One attempt of a part, its bytes read from the file a piece at a time as they go out; nothing
// when it failed (reported here), or the errno of a failed read in `read_failure` (not
// reported: a local failure is not the service's).
boost::asio::awaitable<std::optional<rest::UploadedPart>> attempt_part(const http::HttpClient& client,
                                                                       const std::string& url, const UploadPart& part,
                                                                       int fd, std::span<char> piece_buffer,
                                                                       Errno& read_failure) {
  const std::string number = std::to_string(part.part_number);
  http::Request request(http::Method::Put, url);
  request.streamed_body = http::StreamedBody{
      part.length, piece_buffer,
      [fd, &part, &read_failure](std::uint64_t offset, std::span<char> into) -> Expected<void, std::string> {
        if (const int error = read_exact_at(fd, into.data(), into.size(), part.offset + offset); error != 0) {
          read_failure = error;
          return unexpected(os_error_message(error));
        }
        return {};
      }};
  auto sent = co_await client.send(std::move(request));
  if (read_failure != 0) co_return std::nullopt;
  if (!sent) {
    if (!co_await piece_abandoned()) {
      const std::string error = sent.error().to_string();
      tracing::event(Level::Error, kDefaultTarget, "upload part request failed", {{"error", error}});
      tracing::print_operator_line("failed to upload part " + number + ": " + error);
    }
    co_return std::nullopt;
  }
  http::Response& response = *sent;
  const int status = response.status();
  tracing::event(Level::Info, kDefaultTarget, "upload part response", {{"http.status_code", status}});
  if (!http::is_success(status)) {
    tracing::event(Level::Warn, kDefaultTarget, "upload part returned unsuccessful status", {{"http.status_code", status}});
    tracing::print_operator_line("upload part " + number + " failed with status " + http::format_status(status));
    co_return std::nullopt;
  }
  const auto etag = response.header("ETag");
  if (!etag || !is_usable_etag(*etag)) {
    tracing::event(Level::Warn, kDefaultTarget, "upload part response missing etag");
    tracing::print_operator_line("upload part " + number + " response did not include ETag");
    co_return std::nullopt;
  }
  rest::UploadedPart uploaded{std::string(*etag), part.part_number};
  // Drained so the connection goes back to the pool; the answer is already complete.
  (void)co_await response.read_all(kDrainedAnswerBytes);
  co_return uploaded;
}

void report_missing(std::string_view event, const std::string& line) {
  tracing::event(Level::Warn, kDefaultTarget, event);
  tracing::print_operator_line(line);
}

}  // namespace

boost::asio::awaitable<Expected<rest::UploadedPart, Errno>> upload_part(http::HttpClient client, std::string url,
                                                                        UploadPart part,
                                                                        std::shared_ptr<const OwnedFd> file,
                                                                        std::shared_ptr<PartBuffers> buffers,
                                                                        RetryPacing pacing) {
  auto span = tracing::span("network:blob.upload_part",
                            {{"part_number", tracing::empty}, {"offset", tracing::empty}, {"size", tracing::empty}});
  auto in_span = span.enter();

  // A file shorter than planned fails the part before any request. Each attempt reads the part
  // from the file again as it sends it, through one buffer of at most kUploadPieceSize bytes:
  // a part may be as large as a ten-thousandth of the file.
  if (auto whole = file_reaches_end_of(file->get(), part); !whole) co_return unexpected(whole.error());
  const auto buffer = buffers->take();
  const std::span<char> piece_buffer =
      buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(part.length, buffers->buffer_size())));
  for (std::int64_t attempt = 1;; ++attempt) {
    tracing::event(Level::Info, kDefaultTarget, "upload part start", {{"attempt", attempt}, {"max_attempts", kMaxAttempts}});
    Errno read_failure = 0;
    auto uploaded = co_await attempt_part(client, url, part, file->get(), piece_buffer, read_failure);
    if (read_failure != 0) co_return unexpected(read_failure);
    if (uploaded) co_return std::move(*uploaded);
    if (attempt == kMaxAttempts || co_await piece_abandoned()) co_return unexpected(EIO);
    co_await pacing.wait(retry_pause(attempt));
  }
}

boost::asio::awaitable<Expected<std::string, Errno>> upload_file(const rest::RemoteServices& services,
                                                                std::string remote_path, std::uint64_t size,
                                                                int fd, RetryPacing pacing) {
  auto span = tracing::span("network:vorn.upload_file", {{"path", remote_path},
                                                         {"size", tracing::empty},
                                                         {"part_count", tracing::empty},
                                                         {"part_size", tracing::empty}});
  auto in_span = span.enter();
  const std::string& path = remote_path;

  const UploadPlan plan = plan_upload(size);
  span.record("part_count", plan.part_count);
  span.record("part_size", plan.part_size);

  // One duplicate shared by the parts: the caller may close its descriptor once we return,
  // and parts still unwinding keep reading through their own reference. Made before
  // start-upload, since a multipart upload that was started is never ended or aborted.
  auto file = std::make_shared<const OwnedFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!*file) co_return unexpected(to_errno(errno));

  // Request bodies are built before the co_await: g++ 12 destroys temporaries bound to
  // references inside a co_await expression twice.
  rest::StartUploadRequest start_request{path, std::string(kContentType), plan.part_count,
                                         rest::EventData::vorn_fuse()};
  auto started = co_await rest::start_upload(services, std::move(start_request));
  if (!started) co_return unexpected(started.error());
  rest::StartUploadData& data = *started;

  if (plan.part_count == 0) {
    // An empty object needs no parts: start-upload alone made the version.
    tracing::event(Level::Info, kDefaultTarget, "zero-byte upload complete after start-upload");
    if (data.version_id) co_return std::move(*data.version_id);
    report_missing("zero-byte start-upload response missing version_id",
                   "zero-byte start-upload response for " + path + " did not include version_id");
    co_return unexpected(EIO);
  }
  if (!data.upload_id) {
    report_missing("start-upload response missing upload_id",
                   "start-upload response for " + path + " did not include upload_id");
    co_return unexpected(EIO);
  }
  if (!data.urls) {
    report_missing("start-upload response missing urls", "start-upload response for " + path + " did not include urls");
    co_return unexpected(EIO);
  }
  const std::vector<std::string>& urls = *data.urls;
  if (urls.size() != plan.part_count) {
    const auto url_count = static_cast<std::uint64_t>(urls.size());
    tracing::event(Level::Warn, kDefaultTarget, "start-upload returned wrong url count",
                   {{"urls", url_count}, {"part_count", plan.part_count}});
    tracing::print_operator_line("start-upload response for " + path + " returned " + std::to_string(url_count) +
                                 " URLs for " + std::to_string(plan.part_count) + " parts");
    co_return unexpected(EIO);
  }

  std::vector<rest::UploadedPart> parts;
  parts.reserve(static_cast<std::size_t>(plan.part_count));
  auto buffers = PartBuffers::make(static_cast<std::size_t>(std::min(plan.part_size, kUploadPieceSize)));
  auto finished = co_await run_bounded_window<rest::UploadedPart>(
      plan.part_count, kMaxInFlight,
      [&](std::uint64_t index) {
        return upload_part(services.client, urls[static_cast<std::size_t>(index)], plan.part(index), file, buffers,
                           pacing);
      },
      [&](std::uint64_t, rest::UploadedPart part) { parts.push_back(std::move(part)); });
  if (!finished) co_return unexpected(finished.error());
  // Parts finish in any order; the service wants them by number.
  std::sort(parts.begin(), parts.end(),
            [](const rest::UploadedPart& a, const rest::UploadedPart& b) { return a.PartNumber < b.PartNumber; });

  rest::EndUploadRequest end_request{path, *data.upload_id, std::move(parts), rest::EventData::vorn_fuse()};
  auto ended = co_await rest::end_upload(services, std::move(end_request));
  if (!ended) co_return unexpected(ended.error());
  co_return std::move(ended->version_id);
}

boost::asio::awaitable<Expected<void, Errno>> upload_zero_filled_file(const rest::RemoteServices& services,
                                                                     std::string path, std::uint64_t size,
                                                                     RetryPacing pacing) {
  auto span = tracing::span("fs:upload_zero_filled_file", {{"path", path}, {"size", tracing::empty}});
  auto in_span = span.enter();

  // Private to this user like a backing file, and made where backing files are: a failure says so
  // as theirs does, or the caller's EIO would be all anyone learnt of it.
  auto file = interval::create_unlinked_temp_file();
  if (!file) {
    tracing::print_operator_line(file.error().line());
    co_return unexpected(file.error().caller_errno());
  }
  if (::ftruncate(file->get(), static_cast<off_t>(size)) != 0) co_return unexpected(to_errno(errno));
  std::string remote_path = rest::remote_uri(services, path);
  auto version = co_await upload_file(services, std::move(remote_path), size, file->get(), std::move(pacing));
  if (!version) co_return unexpected(version.error());
  co_return Expected<void, Errno>{};
}

}  // namespace vorn::transfer
