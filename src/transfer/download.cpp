#include "transfer/download.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string_view>
#include <vector>

#include "http/status.hpp"
#include "rest/signed_url.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"
#include "transfer/allocator_tuning.hpp"
#include "transfer/bounded_window.hpp"

// g++ 12 takes Asio's coroutine frames (aligned_alloc, released through free) for a mismatched
// new/delete pair when it inlines the frame allocation of a large coroutine here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::transfer {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;

// Each range reads through a buffer of this size and holds nothing else of the body, so memory
// stays flat however large the object is. The client fills the buffer before handing it over,
// so this is also the size of a chunk: one call of the sink (for a session's backing file, one
// lock hand-off and one positional write) per 256 KiB. Smaller chunks pay the hand-off more
// often; larger ones measured no faster (writes of 512 KiB and more into the page cache were
// slower per byte).
constexpr std::size_t kChunkBufferSize = 256 * 1024;

struct AttemptFailure {
  Errno error = EIO;
  // The body ended with the wrong number of bytes: paused after every attempt, the last
  // included.
  bool byte_count_mismatch = false;
  // The remote body ends before the range does: no attempt is repeated.
  bool body_shorter = false;
  // The sink wants no more of the body: no attempt is repeated.
  bool stopped = false;
};

// The remote body's length, when an answer (206, or 416 for a range past its end) reports one
// that ends before `range` does: the caller expected a longer body than the signed URL serves,
// and asking again would only get the same answer.
std::optional<std::uint64_t> shorter_body(const http::Response& response, ByteRange range) {
  if (response.status() != 206 && response.status() != 416) return std::nullopt;
  const auto value = response.header("Content-Range");
  const auto total = value ? content_range_total(*value) : std::nullopt;
  if (!total || *total > range.end) return std::nullopt;
  return total;
}

// Checks the head of a 206 answer against the range asked for. A cache or proxy may answer a
// neighbouring request's range with the right length, and a body shorter or longer than its
// range would leave stale or foreign bytes at the requested offsets: either fails the attempt
// before anything is stored. Gives the answer's complete length, when it states one.
Expected<std::optional<std::uint64_t>, AttemptFailure> check_answered_range(const http::Response& response,
                                                                           ByteRange range,
                                                                           const std::string& bounds) {
  const auto value = response.header("Content-Range");
  const auto answered = value ? parse_content_range(*value) : std::nullopt;
  if (!answered || answered->start != range.start || answered->end != range.end) {
    const std::string shown = value ? std::string(*value) : std::string("no Content-Range");
    tracing::event(Level::Warn, kDefaultTarget, "download part returned another range", {{"content_range", shown}});
    tracing::print_operator_line("download range " + bounds + " answered with another range: " + shown);
    return unexpected(AttemptFailure{EIO, true});
  }
  if (const auto declared = response.content_length(); declared && *declared != range.length()) {
    if (*declared > range.length()) {
      tracing::event(Level::Warn, kDefaultTarget, "download part returned too many bytes",
                     {{"chunk_end", range.start + *declared}, {"expected_end", range.end + 1}});
      tracing::print_operator_line("downloaded too many bytes for range " + bounds);
      return unexpected(AttemptFailure{});
    }
    tracing::event(Level::Warn, kDefaultTarget, "download part byte count mismatch",
                   {{"downloaded", *declared}, {"expected_len", range.length()}});
    tracing::print_operator_line("downloaded unexpected byte count for range " + bounds + ": got " +
                                 std::to_string(*declared) + ", expected " + std::to_string(range.length()));
    return unexpected(AttemptFailure{EIO, true});
  }
  return answered->total;
}

boost::asio::awaitable<Expected<std::uint64_t, AttemptFailure>> attempt_range(const http::HttpClient& client,
                                                                              const std::string& url, ByteRange range,
                                                                              ChunkSink& sink,
                                                                              RemoteBodySize* remote_size) {
  const std::string bounds = std::to_string(range.start) + "-" + std::to_string(range.end);
  http::Request request(http::Method::Get, url);
  request.add_header("Range", "bytes=" + bounds);
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    if (!co_await piece_abandoned()) {
      tracing::event(Level::Error, kDefaultTarget, "download part request failed", {{"error", sent.error().to_string()}});
    }
    co_return unexpected(AttemptFailure{});
  }
  http::Response& response = *sent;
  const int status = response.status();
  tracing::event(Level::Info, kDefaultTarget, "download part response", {{"http.status_code", status}});
  if (const auto total = shorter_body(response, range)) {
    tracing::event(Level::Warn, kDefaultTarget, "download part found the remote body shorter than expected",
                   {{"remote_size", *total}, {"expected_end", range.end + 1}});
    tracing::print_operator_line("download range " + bounds + " lies past the end of the remote body of " +
                                 std::to_string(*total) + " bytes");
    co_return unexpected(AttemptFailure{ESTALE, false, true});
  }
  if (status != 206) {
    tracing::event(Level::Warn, kDefaultTarget, "download part returned unexpected status", {{"http.status_code", status}});
    tracing::print_operator_line("download range " + bounds + " failed with status " + http::format_status(status));
    co_return unexpected(AttemptFailure{});
  }
  auto answered_total = check_answered_range(response, range, bounds);
  if (!answered_total) co_return unexpected(answered_total.error());
  if (*answered_total) {
    if (remote_size) remote_size->saw(**answered_total);
    sink.body_length(**answered_total);
  }

  const std::uint64_t expected_end = range.end + 1;
  std::uint64_t cursor = range.start;
  std::uint64_t received = 0;
  std::vector<char> buffer =
      buffer_apart_from_arenas(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBufferSize, range.length())));
  for (;;) {
    auto read = co_await response.read_chunk(std::span<char>(buffer));
    if (!read) {
      if (!co_await piece_abandoned()) {
        const std::string error = read.error().to_string();
        tracing::event(Level::Error, kDefaultTarget, "download part chunk read failed", {{"error", error}});
        tracing::print_operator_line("failed to read download range " + bounds + ": " + error);
      }
      co_return unexpected(AttemptFailure{});
    }
    const std::size_t n = *read;
    if (n == 0) break;
    const std::uint64_t chunk_end = cursor + n;
    if (chunk_end > expected_end) {
      tracing::event(Level::Warn, kDefaultTarget, "download part returned too many bytes",
                     {{"chunk_end", chunk_end}, {"expected_end", expected_end}});
      tracing::print_operator_line("downloaded too many bytes for range " + bounds);
      co_return unexpected(AttemptFailure{});
    }
    auto stored = co_await sink.store(cursor, std::span<const char>(buffer.data(), n));
    if (!stored) {
      AttemptFailure failure{stored.error()};
      failure.stopped = stored.error() == ECANCELED;
      co_return unexpected(failure);
    }
    cursor = chunk_end;
    received += n;  // bytes the sink chose not to keep count as received
  }

  tracing::event(Level::Info, kDefaultTarget, "download part body streamed", {{"downloaded", received}});
  if (received == range.length()) co_return received;
  tracing::event(Level::Warn, kDefaultTarget, "download part byte count mismatch",
                 {{"downloaded", received}, {"expected_len", range.length()}});
  tracing::print_operator_line("downloaded unexpected byte count for range " + bounds + ": got " +
                               std::to_string(received) + ", expected " + std::to_string(range.length()));
  co_return unexpected(AttemptFailure{EIO, true});
}

// The total size of the remote body, from the answer to a one-byte range: 206 reports it, and
// 416 says the body is empty (or reports its size). Tried like a range.
boost::asio::awaitable<Expected<std::uint64_t, Errno>> probe_remote_size(const http::HttpClient& client,
                                                                         const std::string& url, RetryPacing& pacing) {
  for (std::int64_t attempt = 1;; ++attempt) {
    http::Request request(http::Method::Get, url);
    request.add_header("Range", "bytes=0-0");
    auto sent = co_await client.send(std::move(request));
    if (sent) {
      const int status = sent->status();
      const auto value = sent->header("Content-Range");
      const auto total = value ? content_range_total(*value) : std::nullopt;
      tracing::event(Level::Info, kDefaultTarget, "remote size probe response", {{"http.status_code", status}});
      if (status == 416) co_return total.value_or(0);
      if (status == 206 && total) co_return *total;
    } else {
      tracing::event(Level::Error, kDefaultTarget, "remote size probe request failed",
                     {{"error", sent.error().to_string()}});
    }
    if (attempt == kMaxAttempts) co_return unexpected(EIO);
    co_await pacing.wait(retry_pause(attempt));
  }
}

}  // namespace

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = value.substr(slash + 1);
  std::uint64_t total = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return total;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  const auto start = number(value.substr(0, dash));
  const auto end = number(value.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange range{*start, *end, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = number(total);
    if (!range.total) return std::nullopt;
  }
  return range;
}

boost::asio::awaitable<Expected<std::uint64_t, Errno>> download_part(http::HttpClient client, std::string url,
                                                                     ByteRange range, std::shared_ptr<ChunkSink> sink,
                                                                     RetryPacing pacing,
                                                                     std::shared_ptr<RemoteBodySize> remote_size) {
  auto span = tracing::span("network:blob.download_part",
                            {{"expected_len", range.length()}, {"start", tracing::empty}, {"end", tracing::empty}});
  auto in_span = span.enter();

  for (std::int64_t attempt = 1;; ++attempt) {
    tracing::event(Level::Info, kDefaultTarget, "download part start",
                   {{"attempt", attempt}, {"max_attempts", kMaxAttempts}});
    auto outcome = co_await attempt_range(client, url, range, *sink, remote_size.get());
    if (outcome) co_return *outcome;
    const AttemptFailure failure = outcome.error();
    if (failure.body_shorter || failure.stopped) co_return unexpected(failure.error);
    if (co_await piece_abandoned()) co_return unexpected(failure.error);
    // A wrong byte count pauses even after the last attempt, before the range gives up.
    if (failure.byte_count_mismatch) co_await pacing.wait(retry_pause(attempt));
    if (attempt == kMaxAttempts) co_return unexpected(failure.error);
    if (!failure.byte_count_mismatch) co_await pacing.wait(retry_pause(attempt));
  }
}

boost::asio::awaitable<Expected<std::uint64_t, Errno>> download_file(const rest::RemoteServices& services,
                                                                     std::uint64_t expected_size,
                                                                     std::uint64_t node_id,
                                                                     std::shared_ptr<ChunkSink> sink,
                                                                     RetryPacing pacing, bool probe_empty) {
  auto signed_url = co_await rest::get_signed_url(services, node_id);
  if (!signed_url) co_return unexpected(signed_url.error());
  const std::string url = std::move(signed_url->url);

  std::uint64_t target = expected_size;
  if (target == 0 && probe_empty) {
    auto total = co_await probe_remote_size(services.client, url, pacing);
    if (!total) co_return unexpected(total.error());
    target = *total;
  }
  if (target == 0) {
    tracing::event(Level::Info, kDefaultTarget, "download complete", {{"downloaded", std::uint64_t{0}}});
    co_return std::uint64_t{0};
  }
  tracing::event(Level::Info, kDefaultTarget, "download ranges queued",
                 {{"part_size", kRangeSize}, {"max_concurrent_parts", static_cast<std::uint64_t>(kMaxInFlight)}});

  auto remote_size = std::make_shared<RemoteBodySize>();
  std::uint64_t downloaded = 0;
  std::uint64_t covered = 0;
  // One pass per size learned: the expected bytes first, then whatever the answers showed
  // beyond them.
  while (covered < target) {
    if (covered > 0) {
      tracing::event(Level::Info, kDefaultTarget, "remote body longer than expected",
                     {{"expected_size", covered}, {"remote_size", target}});
    }
    const std::uint64_t from = covered;
    const std::uint64_t length = target - covered;
    auto finished = co_await run_bounded_window<std::uint64_t>(
        range_count(length), kMaxInFlight,
        [&](std::uint64_t index) {
          ByteRange range = range_at(length, index);
          range.start += from;
          range.end += from;
          return download_part(services.client, url, range, sink, pacing, remote_size);
        },
        [&](std::uint64_t, std::uint64_t received) { downloaded += received; });
    if (!finished) co_return unexpected(finished.error());
    covered = target;
    target = std::max(target, remote_size->largest());
  }
  tracing::event(Level::Info, kDefaultTarget, "download complete", {{"downloaded", downloaded}});
  co_return downloaded;
}

}  // namespace vorn::transfer
