#include "nfs/nfs_adapter.hpp"

#include <cerrno>
#include <utility>

#include "fs/operations.hpp"
#include "json/utf8.hpp"
#include "nfs/nfs_attr.hpp"
#include "tracing/span.hpp"

namespace vorn::nfs {

namespace {

using nfs_server::CreatedNode;
using nfs_server::FileAttr;
using nfs_server::FileId;
using nfs_server::NfsResult;
using nfs_server::NfsStatus;

// The mode of a new directory: the type bits alone; the store decides the permissions.
constexpr std::uint32_t kDirectoryMode = 0040000;

bool is_utf8(const std::string& name) { return json::is_valid_utf8(name); }

// A listing's errno: the two that a client can act on keep their meaning.
NfsStatus listing_status(Errno error) {
  switch (error) {
    case ENOENT:
      return NfsStatus::noent;
    case ENOTDIR:
      return NfsStatus::notdir;
    default:
      return NfsStatus::io;
  }
}

// The errno of a call that names a node: a name over the mount's limit keeps its meaning.
NfsStatus named_status(Errno error) { return error == ENAMETOOLONG ? NfsStatus::nametoolong : NfsStatus::io; }

// The attributes that a look at a node found, as NFS reports them; any errno is an I/O error.
NfsResult<FileAttr> looked_attr(const Expected<fs::NodeAttr, Errno>& node) {
  if (!node) return unexpected(NfsStatus::io);
  return nfs_attr(*node);
}

}  // namespace

NfsAdapter::NfsAdapter(boost::asio::any_io_executor runtime, std::shared_ptr<fs::FsState> state,
                       std::shared_ptr<ReleaseScheduler> releases)
    : runtime_(std::move(runtime)), state_(std::move(state)), releases_(std::move(releases)) {}

FileId NfsAdapter::root_dir() const { return fs::kRootIno; }

NfsAdapter::Task<FileId> NfsAdapter::lookup(FileId dir, std::string name) {
  auto state = state_;
  if (!is_utf8(name)) co_return unexpected(NfsStatus::io);
  const bool dot_name = name == "." || name == "..";
  auto attr = co_await fs::lookup_node(*state, dir, std::move(name));
  if (!attr) {
    // A name that is not there is what a client probes for all the time: it must read as absent
    // (a missing file), not as a failure of the server. "." and ".." are no names of children.
    if (attr.error() == ENOENT && !dot_name) co_return unexpected(NfsStatus::noent);
    co_return unexpected(named_status(attr.error()));
  }
  co_return attr->ino;
}

NfsAdapter::Task<FileAttr> NfsAdapter::getattr(FileId id) {
  auto state = state_;
  const auto node = co_await fs::get_node(*state, id);
  co_return looked_attr(node);
}

NfsAdapter::Task<nfs_server::ReadResult> NfsAdapter::read(FileId id, std::uint64_t offset, std::uint32_t count) {
  auto span = tracing::span("fs:nfs-read");
  auto entered = span.enter();
  co_return co_await nfs_read(state_, releases_, id, offset, count);
}

std::optional<nfs_server::ReadAtOnce> NfsAdapter::try_read(FileId id, std::uint64_t offset, std::uint32_t count) {
  std::optional<nfs_server::ReadAtOnce> answer;
  auto read = nfs_read_at_once(*state_, id, offset, count);
  if (!read) return answer;
  // The table may be taken by now: then the reply goes without attributes rather than wait.
  answer.emplace(nfs_server::ReadAtOnce{std::move(*read), unexpected(NfsStatus::io)});
  if (auto node = fs::try_get_node(*state_, id)) answer->attr = looked_attr(*node);
  return answer;
}

void NfsAdapter::reuse_read_data(std::vector<char> data) { fs::give_back_read_buffer(*state_, std::move(data)); }

NfsAdapter::Task<CreatedNode> NfsAdapter::mkdir(FileId dir, std::string name) {
  auto state = state_;
  // Before the name is looked at.
  if (fs::is_read_only(*state)) co_return unexpected(NfsStatus::acces);
  if (!is_utf8(name)) co_return unexpected(NfsStatus::inval);
  auto made = co_await fs::mknod(*state, dir, std::move(name), kDirectoryMode);
  if (!made) co_return unexpected(named_status(made.error()));
  auto attr = nfs_attr(*made);
  if (!attr) co_return unexpected(attr.error());
  co_return CreatedNode{made->ino, *attr};
}

NfsAdapter::Task<void> NfsAdapter::remove(FileId dir, std::string name) {
  auto state = state_;
  if (!is_utf8(name)) co_return unexpected(NfsStatus::inval);
  auto removed = co_await fs::unlink(*state, dir, std::move(name));
  if (!removed) co_return unexpected(NfsStatus::io);
  co_return NfsResult<void>{};
}

NfsAdapter::Task<void> NfsAdapter::rename(FileId from_dir, std::string from_name, FileId to_dir,
                                          std::string to_name) {
  auto state = state_;
  if (!is_utf8(from_name) || !is_utf8(to_name)) co_return unexpected(NfsStatus::inval);
  auto renamed = co_await fs::rename(*state, from_dir, std::move(from_name), to_dir, std::move(to_name));
  if (!renamed) co_return unexpected(named_status(renamed.error()));
  co_return NfsResult<void>{};
}

NfsAdapter::Task<nfs_server::ReaddirResult> NfsAdapter::readdir(FileId dir, FileId start_after,
                                                                std::size_t max_entries) {
  auto children = co_await fs::list_children(*state_, dir, start_after, max_entries);
  if (!children) co_return unexpected(listing_status(children.error()));
  auto listing = nfs_readdir_entries(std::move(*children));
  if (!listing) co_return unexpected(listing_status(listing.error()));
  co_return std::move(*listing);
}

// What the workspace does not offer over NFS. The server answers these procedures itself on
// this read-only filesystem; the answers stand for any other caller.
NfsAdapter::Task<FileAttr> NfsAdapter::setattr(FileId, nfs_server::SetAttr) {
  co_return unexpected(NfsStatus::notsupp);
}
NfsAdapter::Task<FileAttr> NfsAdapter::write(FileId, std::uint64_t, std::vector<char>) {
  co_return unexpected(NfsStatus::notsupp);
}
NfsAdapter::Task<CreatedNode> NfsAdapter::create(FileId, std::string, nfs_server::SetAttr) {
  co_return unexpected(NfsStatus::notsupp);
}
NfsAdapter::Task<FileId> NfsAdapter::create_exclusive(FileId, std::string) {
  co_return unexpected(NfsStatus::notsupp);
}
NfsAdapter::Task<CreatedNode> NfsAdapter::symlink(FileId, std::string, std::string, nfs_server::SetAttr) {
  co_return unexpected(NfsStatus::notsupp);
}
NfsAdapter::Task<std::string> NfsAdapter::readlink(FileId) { co_return unexpected(NfsStatus::notsupp); }

}  // namespace vorn::nfs
