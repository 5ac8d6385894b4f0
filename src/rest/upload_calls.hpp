// The two metadata-service calls around a multipart upload: start-upload hands out the part
// URLs, end-upload turns the uploaded parts into a new version.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "rest/records.hpp"
#include "rest/remote_services.hpp"

namespace vorn::rest {

// POST "/vorn/start-upload", sent once. Gives the answer's `data`, whose members the caller
// checks against its plan, or EIO once the failure (not sent, unsuccessful status, unreadable
// or unparsable body, no `data`) is reported as an event and one standard-error line naming
// `request.path`. `services` must outlive the call.
boost::asio::awaitable<Expected<StartUploadData, Errno>> start_upload(const RemoteServices& services,
                                                                       StartUploadRequest request);

// POST "/vorn/end-upload", sent once. Gives the answer's `data` (the new version id), or EIO
// once the failure is reported like start-upload's.
boost::asio::awaitable<Expected<EndUploadData, Errno>> end_upload(const RemoteServices& services,
                                                                   EndUploadRequest request);

}  // namespace vorn::rest
