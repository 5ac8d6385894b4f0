// What every call of one server instance shares: the filesystem, the instance id stamped into
// its file handles, and the MOUNT list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "nfs/server/file_handle.hpp"
#include "nfs/server/filesystem.hpp"
#include "nfs/server/mount_list.hpp"

namespace vorn::nfs_server {

struct ServerContext {
  ServerContext(std::shared_ptr<NfsFilesystem> filesystem, std::uint64_t instance_id)
      : fs(std::move(filesystem)), instance(instance_id), read_only(fs->capabilities() == Capabilities::read_only) {}

  FileHandle handle_of(FileId id) const { return make_file_handle(instance, id); }
  NfsResult<FileId> id_of(std::span<const char> handle) const { return file_id_of(handle, instance); }

  const std::shared_ptr<NfsFilesystem> fs;
  const std::uint64_t instance;
  const bool read_only;
  MountList mounts;
};

}  // namespace vorn::nfs_server
