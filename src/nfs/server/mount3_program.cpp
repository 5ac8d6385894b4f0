#include "nfs/server/mount3_program.hpp"

#include <string_view>
#include <utility>

#include "nfs/server/mount_path.hpp"
#include "nfs/server/rpc_message.hpp"

namespace vorn::nfs_server {

namespace {

using boost::asio::awaitable;

constexpr std::size_t kMountPathMax = 1024;  // MNTPATHLEN
constexpr std::size_t kMountHostMax = 255;   // MNTNAMLEN; the list names hosts by their address
constexpr std::string_view kExport = "/";

// mountstat3 shares its numbers with nfsstat3 for the statuses that both have.
std::uint32_t mount_status(NfsStatus status) {
  switch (status) {
    case NfsStatus::perm:
    case NfsStatus::noent:
    case NfsStatus::io:
    case NfsStatus::acces:
    case NfsStatus::notdir:
    case NfsStatus::inval:
    case NfsStatus::nametoolong:
    case NfsStatus::notsupp:
    case NfsStatus::serverfault:
      return static_cast<std::uint32_t>(status);
    default:
      return static_cast<std::uint32_t>(NfsStatus::io);
  }
}

// The directory a mount path names, looked up name by name from the root.
awaitable<NfsResult<FileId>> resolve_path(NfsFilesystem& fs, std::string_view path) {
  FileId at = fs.root_dir();
  for (const std::string_view name : mount_path_names(path)) {
    auto next = co_await fs.lookup(at, std::string(name));
    if (!next) co_return unexpected(next.error());
    at = *next;
  }
  auto attr = co_await fs.getattr(at);
  if (!attr) co_return unexpected(attr.error());
  if (attr->type != FileType::dir) co_return unexpected(NfsStatus::notdir);
  co_return at;
}

awaitable<bool> mnt(ServerContext& context, XdrReader& in, XdrWriter& out, const std::string& client) {
  std::string path = in.string(kMountPathMax);
  if (!in.ok()) co_return false;
  auto dir = co_await resolve_path(*context.fs, path);
  if (!dir) {
    out.u32(mount_status(dir.error()));
    co_return true;
  }
  context.mounts.add(client, path);
  out.u32(0);  // MNT3_OK
  out.var_opaque(context.handle_of(*dir));
  out.u32(2);  // two flavours follow
  out.u32(static_cast<std::uint32_t>(AuthFlavor::sys));
  out.u32(static_cast<std::uint32_t>(AuthFlavor::none));
  co_return true;
}

void dump(const ServerContext& context, XdrWriter& out) {
  for (const MountList::Entry& entry : context.mounts.entries()) {
    out.boolean(true);
    out.string(entry.host);
    out.string(entry.path);
  }
  out.boolean(false);
}

void exports(XdrWriter& out) {
  out.boolean(true);
  out.string(kExport);
  out.boolean(false);  // no group list: every client may mount it
  out.boolean(false);
}

}  // namespace

std::size_t mount3_reply_estimate(std::uint32_t procedure, const MountList& mounts) {
  // The record mark, the accepted-reply header, and for MNT a status, a handle and two flavours.
  constexpr std::size_t kSmallReplyBytes = 256;
  if (static_cast<Mount3Proc>(procedure) != Mount3Proc::dump) return kSmallReplyBytes;
  const auto padded = [](std::size_t bytes) { return (bytes + 3) / 4 * 4; };
  // An entry: "more follows", the host and the path as XDR strings; the normal form may add a
  // leading slash to the path the client sent.
  const std::size_t entry = 4 + 4 + padded(kMountHostMax) + 4 + padded(kMountPathMax + 1);
  return kSmallReplyBytes + mounts.max_entries() * entry + 4;
}

bool mount3_has_procedure(std::uint32_t procedure) {
  return procedure <= static_cast<std::uint32_t>(Mount3Proc::exports);
}

awaitable<bool> mount3_call(ServerContext& context, std::uint32_t procedure, XdrReader& args, XdrWriter& out,
                            const std::string& client) {
  switch (static_cast<Mount3Proc>(procedure)) {
    case Mount3Proc::null:
      co_return true;
    case Mount3Proc::mnt:
      co_return co_await mnt(context, args, out, client);
    case Mount3Proc::dump:
      dump(context, out);
      co_return true;
    case Mount3Proc::umnt: {
      std::string path = args.string(kMountPathMax);
      if (!args.ok()) co_return false;
      context.mounts.remove(client, path);
      co_return true;
    }
    case Mount3Proc::umntall:
      context.mounts.remove_host(client);
      co_return true;
    case Mount3Proc::exports:
      exports(out);
      co_return true;
  }
  co_return false;
}

}  // namespace vorn::nfs_server
