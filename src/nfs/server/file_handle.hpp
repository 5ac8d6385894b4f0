// NFS file handles: opaque to the client, to the server a file id stamped with the identity of
// the server instance that issued it. A handle that does not have this shape is malformed
// (NFS3ERR_BADHANDLE); one of another instance, from before a restart say, is stale
// (NFS3ERR_STALE), so a client never mistakes an old handle for a file of this instance.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nfs/server/nfs_types.hpp"

namespace vorn::nfs_server {

// NFS3_FHSIZE: the longest handle a client may send.
inline constexpr std::size_t kMaxFileHandleBytes = 64;
inline constexpr std::size_t kFileHandleBytes = 20;

using FileHandle = std::array<char, kFileHandleBytes>;

// A fresh instance id for a server started now: random, never 0.
std::uint64_t new_instance_id();

FileHandle make_file_handle(std::uint64_t instance, FileId id);

// The file id a client's handle names.
NfsResult<FileId> file_id_of(std::span<const char> handle, std::uint64_t instance);

}  // namespace vorn::nfs_server
