// The filesystem that the NFS server serves. The server decodes MOUNT and NFS calls, turns file
// handles into file ids and back, and calls these operations; each answers with a value or the
// NFS status for the client. Names arrive as the client's raw bytes.
//
// With a read-only capability the server answers every modifying procedure with NFS3ERR_ROFS
// itself, so the modifying operations are reached only on a read-write filesystem.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/server/nfs_types.hpp"

namespace vorn::nfs_server {

enum class Capabilities { read_only, read_write };

class NfsFilesystem {
 public:
  template <class T>
  using Task = boost::asio::awaitable<NfsResult<T>>;

  virtual ~NfsFilesystem() = default;

  virtual Capabilities capabilities() const = 0;
  virtual FileId root_dir() const = 0;
  virtual Task<FileId> lookup(FileId dir, std::string name) = 0;
  virtual Task<FileAttr> getattr(FileId id) = 0;
  virtual Task<FileAttr> setattr(FileId id, SetAttr attr) = 0;
  virtual Task<ReadResult> read(FileId id, std::uint64_t offset, std::uint32_t count) = 0;
  // The same READ answered on the caller's thread when the filesystem can without waiting for
  // anything (its bytes are local and nothing it needs is locked); nothing otherwise, and the
  // server runs `read` and `getattr` in a task. It never waits: the server calls it while it
  // reads the connection's calls.
  virtual std::optional<ReadAtOnce> try_read(FileId, std::uint64_t, std::uint32_t) { return std::nullopt; }
  // The data of a READ's result, handed back once its reply has been written, so that a later
  // READ may fill the same buffer.
  virtual void reuse_read_data(std::vector<char>) {}
  virtual Task<FileAttr> write(FileId id, std::uint64_t offset, std::vector<char> data) = 0;
  virtual Task<CreatedNode> create(FileId dir, std::string name, SetAttr attr) = 0;
  virtual Task<FileId> create_exclusive(FileId dir, std::string name) = 0;
  virtual Task<CreatedNode> mkdir(FileId dir, std::string name) = 0;
  virtual Task<void> remove(FileId dir, std::string name) = 0;
  virtual Task<void> rename(FileId from_dir, std::string from_name, FileId to_dir, std::string to_name) = 0;
  // The children after the one whose id is `start_after` (0: from the first), at most
  // `max_entries` of them. Its failure is what READDIR answers, also for a directory whose
  // attributes cannot be had.
  virtual Task<ReaddirResult> readdir(FileId dir, FileId start_after, std::size_t max_entries) = 0;
  virtual Task<CreatedNode> symlink(FileId dir, std::string name, std::string target, SetAttr attr) = 0;
  virtual Task<std::string> readlink(FileId id) = 0;
};

}  // namespace vorn::nfs_server
