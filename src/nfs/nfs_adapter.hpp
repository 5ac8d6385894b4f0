// The NFS adapter: the filesystem that the NFS server serves in NFS mode. It keeps no state of
// its own; each operation calls the filesystem core (fs/operations.hpp) and turns its errno
// into an NFS status (NFS3ERR_IO for nearly everything; NFS3ERR_NOENT and NFS3ERR_NOTDIR only
// in listings; NFS3ERR_NAMETOOLONG for a name over the core's limit). It serves the workspace read-only: the server refuses every modifying
// procedure itself, and the attribute-changing, writing, creating and link operations answer
// NFS3ERR_NOTSUPP. File ids are the core's inode numbers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/expected.hpp"
#include "fs/operations.hpp"
#include "nfs/release_scheduler.hpp"
#include "nfs/server/filesystem.hpp"

namespace vorn::nfs {

class NfsAdapter final : public nfs_server::NfsFilesystem {
 public:
  // `runtime` is kept for the start-up's sake only: operations run wherever the server runs
  // them. `releases` decides when the read path's handles are released.
  NfsAdapter(boost::asio::any_io_executor runtime, std::shared_ptr<fs::FsState> state,
             std::shared_ptr<ReleaseScheduler> releases = sleeping_release_scheduler());

  nfs_server::Capabilities capabilities() const override { return nfs_server::Capabilities::read_only; }
  nfs_server::FileId root_dir() const override;
  Task<nfs_server::FileId> lookup(nfs_server::FileId dir, std::string name) override;
  Task<nfs_server::FileAttr> getattr(nfs_server::FileId id) override;
  Task<nfs_server::FileAttr> setattr(nfs_server::FileId id, nfs_server::SetAttr attr) override;
  Task<nfs_server::ReadResult> read(nfs_server::FileId id, std::uint64_t offset, std::uint32_t count) override;
  std::optional<nfs_server::ReadAtOnce> try_read(nfs_server::FileId id, std::uint64_t offset,
                                                 std::uint32_t count) override;
  void reuse_read_data(std::vector<char> data) override;
  Task<nfs_server::FileAttr> write(nfs_server::FileId id, std::uint64_t offset, std::vector<char> data) override;
  Task<nfs_server::CreatedNode> create(nfs_server::FileId dir, std::string name, nfs_server::SetAttr attr) override;
  Task<nfs_server::FileId> create_exclusive(nfs_server::FileId dir, std::string name) override;
  Task<nfs_server::CreatedNode> mkdir(nfs_server::FileId dir, std::string name) override;
  Task<void> remove(nfs_server::FileId dir, std::string name) override;
  Task<void> rename(nfs_server::FileId from_dir, std::string from_name, nfs_server::FileId to_dir,
                    std::string to_name) override;
  Task<nfs_server::ReaddirResult> readdir(nfs_server::FileId dir, nfs_server::FileId start_after,
                                          std::size_t max_entries) override;
  Task<nfs_server::CreatedNode> symlink(nfs_server::FileId dir, std::string name, std::string target,
                                        nfs_server::SetAttr attr) override;
  Task<std::string> readlink(nfs_server::FileId id) override;

 private:
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<fs::FsState> state_;
  std::shared_ptr<ReleaseScheduler> releases_;
};

// The read path: finds the file's version, reuses an open handle of that version or opens one
// (released through `releases` once `kNfsReleaseDelay` has passed without a read of it), and
// reads. A read that fails is made once more when the cache then shows another version (the
// failure may have shown the cached one out of date). End of file is reported exactly when
// fewer bytes than `count` came back; nothing lies at or past the largest file size.
boost::asio::awaitable<nfs_server::NfsResult<nfs_server::ReadResult>> nfs_read(
    std::shared_ptr<fs::FsState> state, std::shared_ptr<ReleaseScheduler> releases, fs::Ino ino,
    std::uint64_t offset, std::uint32_t count);

// The read path when it can answer at once: a handle already open on the file's current
// version whose session is free, and bytes that its backing file holds; nothing otherwise (no
// handle is opened here). End of file as `nfs_read` reports it.
std::optional<nfs_server::NfsResult<nfs_server::ReadResult>> nfs_read_at_once(fs::FsState& state, fs::Ino ino,
                                                                              std::uint64_t offset,
                                                                              std::uint32_t count);

// One page of the core's child listing with the children's NFS attributes; EIO for a child whose
// attributes NFS cannot show.
Expected<nfs_server::ReaddirResult, Errno> nfs_readdir_entries(fs::ChildListing children);

}  // namespace vorn::nfs
