// Ranged download of a node's whole body into a sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "http/client.hpp"
#include "rest/remote_services.hpp"
#include "transfer/retry_pacing.hpp"
#include "transfer/transfer_plan.hpp"

namespace vorn::transfer {

// Where a download puts the body it receives. The ranges in flight share one sink and call it
// concurrently; the chunks of one range arrive in order.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Takes the body's bytes [offset, offset + chunk.size()). An error fails the range's attempt
  // with that errno; the attempt is then retried like any failed attempt, except after
  // ECANCELED: the sink wants no more of the body, and the range (so the download) ends at once.
  virtual boost::asio::awaitable<Expected<void, Errno>> store(std::uint64_t offset, std::span<const char> chunk) = 0;
  // The whole length of the remote body, as an accepted answer reports it, before that answer's
  // chunks are stored.
  virtual void body_length(std::uint64_t /*total*/) {}
};

// The largest total size of the remote body that any ranged answer of one download reported.
// The caller's expected size may be older than the body the signed URL serves; a download that
// stopped at the expected size would leave the rest of the body unfetched (zeros in a backing
// file, which the next upload would write over the remote bytes).
class RemoteBodySize {
 public:
  void saw(std::uint64_t total) {
    std::uint64_t known = largest_.load(std::memory_order_relaxed);
    while (total > known && !largest_.compare_exchange_weak(known, total, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t largest() const { return largest_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> largest_{0};
};

// The complete length from a Content-Range value, "bytes 0-9/1234" or "bytes */1234"; nothing
// when the length is unknown ("*") or the value is malformed.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// The range a 206 answer says it carries: "bytes 0-9/1234" or "bytes 0-9/*".
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::optional<std::uint64_t> total;
};
// Nothing when the value is not a satisfied byte range (malformed, "*" for the range, or an
// end before the start).
std::optional<ContentRange> parse_content_range(std::string_view value);

// Asks the metadata service once for a signed URL of `node_id`, then fetches `expected_size`
// bytes through it in ranges (at most kMaxInFlight at a time, each tried up to kMaxAttempts
// times), handing each chunk to `sink` as it arrives. Gives the number of bytes received, EIO
// for any remote failure, or the errno the sink gave. The first failed range ends the download;
// what the sink took stays.
//
// When the answers report a longer remote body than `expected_size`, the rest of it is fetched
// too, so the backing file never keeps zeros where the remote body has bytes. When one reports a
// shorter body, the download ends at once with ESTALE: the expected size is out of date (the
// object was replaced since), and the caller's idea of the node with it. With
// `probe_empty`, an expected size of 0 is checked first with a one-byte range (the caller asks
// for it when local bytes would otherwise be uploaded on the belief that the body is empty).
//
// `services` must outlive the call; nothing of the download outlives it.
boost::asio::awaitable<Expected<std::uint64_t, Errno>> download_file(const rest::RemoteServices& services,
                                                                     std::uint64_t expected_size,
                                                                     std::uint64_t node_id,
                                                                     std::shared_ptr<ChunkSink> sink,
                                                                     RetryPacing pacing = {}, bool probe_empty = false);

// One range: GET with "Range: bytes=start-end" on the signed URL, only 206 accepted, up to
// kMaxAttempts attempts, each refetching the whole range. An answer whose Content-Range is not
// exactly the requested range, or whose Content-Length disagrees with it, fails its attempt
// before any of its bytes is stored and is retried like a short body. An answer (206 or 416)
// whose total size ends before the range does fails the range at once with ESTALE. Each chunk
// goes to `sink` before the next is read. Gives the range's byte count. The total size that an
// accepted 206 answer reports goes to `remote_size` when given.
boost::asio::awaitable<Expected<std::uint64_t, Errno>> download_part(http::HttpClient client, std::string url,
                                                                     ByteRange range, std::shared_ptr<ChunkSink> sink,
                                                                     RetryPacing pacing = {},
                                                                     std::shared_ptr<RemoteBodySize> remote_size = nullptr);

}  // namespace vorn::transfer
