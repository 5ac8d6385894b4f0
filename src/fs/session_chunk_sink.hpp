// Where a download of a session's backing file puts the chunks it receives.
#pragma once

#include <memory>

#include "fs/download_completion.hpp"
#include "fs/file_session.hpp"
#include "transfer/download.hpp"

namespace vorn::fs {

// Writes each chunk into the session's backing file under the session's write lock, except the
// bytes that local writes hold; chunks of several ranges that arrive together are written in
// one hold of the lock, and each range reports its own chunk's outcome. Only the download that `token` marks may write: once the
// session's active download is another or none (an open truncated the file, or a newer download
// took over), every chunk fails with EIO and nothing of it is written. A failed write gives the
// errno of the failure; the sub-ranges written before it stay.
std::shared_ptr<transfer::ChunkSink> session_chunk_sink(std::shared_ptr<SessionLock> session,
                                                        std::shared_ptr<DownloadCompletion> token);

}  // namespace vorn::fs
