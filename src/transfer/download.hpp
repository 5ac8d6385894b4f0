// Ranged download of a node's whole body into its session's backing file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/expected.hpp"
#include "fs/file_session.hpp"
#include "http/client.hpp"
#include "rest/remote_services.hpp"
#include "transfer/download_completion.hpp"
#include "transfer/retry_pacing.hpp"
#include "transfer/transfer_plan.hpp"

namespace vorn::transfer {

// Asks the metadata service once for a signed URL of `node_id`, then fetches `expected_size`
// bytes through it in ranges (at most kMaxInFlight at a time, each tried up to kMaxAttempts
// times), writing each chunk into the backing file as it arrives, except the bytes that local
// writes hold. Gives the number of bytes received, EIO for any remote failure, or the errno of
// a failed backing-file write. The first failed range ends the download; bytes written stay.
//
// The caller has made `backing` present, sized it to at least `expected_size` and made `token`
// its active download (ensure_backing_file does all three). Holds no lock when called; takes
// the session's write lock once per chunk. `services` must outlive the call.
boost::asio::awaitable<Expected<std::uint64_t, Errno>> download_file(const rest::RemoteServices& services,
                                                                     std::uint64_t expected_size,
                                                                     std::uint64_t node_id,
                                                                     std::shared_ptr<fs::SessionLock> session,
                                                                     std::shared_ptr<DownloadCompletion> token,
                                                                     RetryPacing pacing = {});

// One range: GET with "Range: bytes=start-end" on the signed URL, only 206 accepted, up to
// kMaxAttempts attempts, each refetching the whole range. A chunk is written only while `token`
// is still the session's active download. Gives the range's byte count.
boost::asio::awaitable<Expected<std::uint64_t, Errno>> download_part(http::HttpClient client, std::string url,
                                                                     ByteRange range,
                                                                     std::shared_ptr<fs::SessionLock> session,
                                                                     std::shared_ptr<DownloadCompletion> token,
                                                                     RetryPacing pacing = {});

}  // namespace vorn::transfer
