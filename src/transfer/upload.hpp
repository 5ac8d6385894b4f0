// Multipart upload of a local file as a new version of a remote object, and creation of
// zero-filled objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "http/client.hpp"
#include "interval/temp_file.hpp"
#include "rest/records.hpp"
#include "rest/remote_services.hpp"
#include "transfer/part_buffers.hpp"
#include "transfer/retry_pacing.hpp"
#include "transfer/transfer_plan.hpp"

namespace vorn::transfer {

// Uploads bytes [0, size) of `fd` to the object at `remote_path` (a remote URI): a duplicate of
// `fd` first (a failure sends nothing), start-upload with the part count, the parts (at most
// kMaxInFlight at a time, each tried up to kMaxAttempts times, every attempt reading the part
// from the file piece by piece as it goes out), then end-upload with the parts in PartNumber
// order. An empty file is created by start-upload alone. Gives the new version id,
// EIO for any remote failure, or the errno of a local failure (duplicating the descriptor,
// reading a part; EIO when the file ends before `size`).
//
// `fd` is read by position only and stays the caller's; the caller keeps its first `size`
// bytes unchanged for the whole call. `services` must outlive the call.
boost::asio::awaitable<Expected<std::string, Errno>> upload_file(const rest::RemoteServices& services,
                                                                std::string remote_path, std::uint64_t size,
                                                                int fd, RetryPacing pacing = {});

// One part: PUT to its signed URL, its bytes read from `file` through one buffer of `buffers`
// as they go out, a 2xx answer carrying an ETag of visible ASCII and tabs. Gives the part's
// ETag and number. `file` and `buffers` are shared by the parts.
boost::asio::awaitable<Expected<rest::UploadedPart, Errno>> upload_part(http::HttpClient client, std::string url,
                                                                        UploadPart part,
                                                                        std::shared_ptr<const OwnedFd> file,
                                                                        std::shared_ptr<PartBuffers> buffers,
                                                                        RetryPacing pacing = {});

// Uploads `size` zero bytes as the object at `path` (a path of the mounted tree), through a
// private unlinked temporary file. Gives nothing on success (the version id is not needed).
boost::asio::awaitable<Expected<void, Errno>> upload_zero_filled_file(const rest::RemoteServices& services,
                                                                     std::string path, std::uint64_t size,
                                                                     RetryPacing pacing = {});

}  // namespace vorn::transfer
