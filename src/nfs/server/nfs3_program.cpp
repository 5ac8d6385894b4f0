#include "nfs/server/nfs3_program.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nfs/server/nfs3_codec.hpp"

namespace vorn::nfs_server {

namespace {

using boost::asio::awaitable;

constexpr std::uint32_t kAccessRead = 0x01;
constexpr std::uint32_t kAccessLookup = 0x02;
constexpr std::uint32_t kAccessExecute = 0x20;
constexpr std::uint32_t kAccessAll = 0x3f;

constexpr std::uint32_t kFileSync = 2;  // stable_how: every write is on the store when answered
constexpr std::uint32_t kCreateExclusive = 2;
constexpr std::size_t kVerifierBytes = 8;
constexpr char kCookieVerifier[kVerifierBytes] = {};
constexpr std::uint32_t kPreferredMultiple = 4096;
constexpr std::uint32_t kFsfHomogeneous = 0x0008;
// The longest name the filesystem keeps; the adapter answers a longer one NAMETOOLONG.
constexpr std::uint32_t kNameMax = 1024;
// FSSTAT has nothing real to report for a remote store; these say "plenty" without implying
// a quota.
constexpr std::uint64_t kReportedBytes = std::uint64_t{1} << 50;
constexpr std::uint64_t kReportedFiles = std::uint64_t{1} << 32;

// Absent optionals after the status in each modifying procedure's failure: wcc_data is two,
// RENAME has two of them, LINK a post_op_attr and a wcc_data.
constexpr int kWccAbsent = 2;
constexpr int kRenameAbsent = 4;
constexpr int kLinkAbsent = 3;
constexpr int kPostOpAbsent = 1;

// Byte sizes of the READDIR and READDIRPLUS replies (status included, so the reply as a
// whole never exceeds the client's count).
constexpr std::size_t kReaddirFixedBytes = 4 + 4 + kFattr3Bytes + kVerifierBytes + 4 + 4;
constexpr std::size_t entry_dir_bytes(std::size_t name_length) { return 4 + 8 + 4 + xdr_padded(name_length) + 8; }
constexpr std::size_t kEntryPlusExtraBytes = 4 + kFattr3Bytes + 4 + 4 + xdr_padded(kFileHandleBytes);
constexpr std::size_t entry_bytes(std::size_t name_length, bool plus) {
  return entry_dir_bytes(name_length) + (plus ? kEntryPlusExtraBytes : 0);
}

int absent_after_failure(Nfs3Proc proc) {
  switch (proc) {
    case Nfs3Proc::rename:
      return kRenameAbsent;
    case Nfs3Proc::link:
      return kLinkAbsent;
    default:
      return kWccAbsent;
  }
}

// Writes the failure of a step that did not succeed, with the reply's absent tail; true when
// the reply is thereby complete.
template <class Result>
bool failed(XdrWriter& out, const Result& result, int absent) {
  if (result) return false;
  write_failure(out, result.error(), absent);
  return true;
}

void write_verifier(XdrWriter& out, std::uint64_t value) {
  char bytes[kVerifierBytes];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  out.fixed_opaque(bytes);
}

// The success of a procedure that made a node: handle, attributes, the directory's wcc_data.
void write_created(XdrWriter& out, const ServerContext& context, FileId id, const FileAttr* attr) {
  write_status(out, NfsStatus::ok);
  write_post_op_fh3(out, context.handle_of(id));
  write_post_op_attr(out, attr);
  out.boolean(false);
  out.boolean(false);
}

// Checks the arguments of a modifying procedure, which are already read. Nothing when the
// procedure may go on; otherwise the failure has been written.
bool refused_modification(const ServerContext& context, Nfs3Proc proc, XdrWriter& out) {
  if (!context.read_only) return false;
  write_failure(out, NfsStatus::rofs, absent_after_failure(proc));
  return true;
}

awaitable<bool> getattr(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  if (!in.ok()) co_return false;
  auto id = context.id_of(handle);
  if (!id) {
    write_status(out, id.error());
    co_return true;
  }
  auto attr = co_await context.fs->getattr(*id);
  if (!attr) {
    write_status(out, attr.error());
    co_return true;
  }
  write_status(out, NfsStatus::ok);
  write_fattr3(out, *attr);
  co_return true;
}

awaitable<bool> lookup(ServerContext& context, XdrReader& in, XdrWriter& out) {
  auto args = read_diropargs3(in);
  if (!in.ok()) co_return false;
  auto dir = context.id_of(args.dir);
  if (failed(out, dir, kPostOpAbsent)) co_return true;
  auto found = co_await context.fs->lookup(*dir, std::move(args.name));
  if (failed(out, found, kPostOpAbsent)) co_return true;
  auto attr = co_await context.fs->getattr(*found);
  write_status(out, NfsStatus::ok);
  out.var_opaque(context.handle_of(*found));
  write_post_op_attr(out, attr);
  out.boolean(false);  // the directory's attributes
  co_return true;
}

awaitable<bool> access(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  const std::uint32_t asked = in.u32();
  if (!in.ok()) co_return false;
  auto id = context.id_of(handle);
  if (failed(out, id, kPostOpAbsent)) co_return true;
  auto attr = co_await context.fs->getattr(*id);
  if (failed(out, attr, kPostOpAbsent)) co_return true;
  // The store decides what the token may do; locally every right is granted, except the
  // modifying ones on a read-only filesystem.
  const std::uint32_t granted = context.read_only ? (kAccessRead | kAccessLookup | kAccessExecute) : kAccessAll;
  write_status(out, NfsStatus::ok);
  write_post_op_attr(out, &*attr);
  out.u32(asked & granted);
  co_return true;
}

awaitable<bool> readlink(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  if (!in.ok()) co_return false;
  auto id = context.id_of(handle);
  if (failed(out, id, kPostOpAbsent)) co_return true;
  auto target = co_await context.fs->readlink(*id);
  if (failed(out, target, kPostOpAbsent)) co_return true;
  write_status(out, NfsStatus::ok);
  out.boolean(false);
  out.string(*target);
  co_return true;
}

struct ReadArgs {
  std::span<const char> handle;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

ReadArgs read_read_args(XdrReader& in) {
  ReadArgs args;
  args.handle = read_fh3(in);
  args.offset = in.u64();
  args.count = std::min(in.u32(), kMaxReadBytes);
  return args;
}

// The READ's results; the data goes as the reply's own trailing buffer.
void write_read_results(XdrWriter& out, NfsResult<ReadResult> result, const NfsResult<FileAttr>& attr) {
  if (failed(out, result, kPostOpAbsent)) return;
  write_status(out, NfsStatus::ok);
  write_post_op_attr(out, attr);
  out.u32(static_cast<std::uint32_t>(result->data.size()));
  out.boolean(result->eof);
  out.trailing_opaque(std::move(result->data));
}

awaitable<bool> read(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const ReadArgs args = read_read_args(in);
  if (!in.ok()) co_return false;
  auto id = context.id_of(args.handle);
  if (failed(out, id, kPostOpAbsent)) co_return true;
  auto result = co_await context.fs->read(*id, args.offset, args.count);
  if (failed(out, result, kPostOpAbsent)) co_return true;
  auto attr = co_await context.fs->getattr(*id);
  write_read_results(out, std::move(result), attr);
  co_return true;
}

awaitable<bool> setattr(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  SetAttr attr = read_sattr3(in);
  if (in.boolean()) (void)read_nfstime3(in);  // the guard: no ctime check is made
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::setattr, out)) co_return true;
  auto id = context.id_of(handle);
  if (failed(out, id, kWccAbsent)) co_return true;
  auto after = co_await context.fs->setattr(*id, std::move(attr));
  if (failed(out, after, kWccAbsent)) co_return true;
  write_status(out, NfsStatus::ok);
  out.boolean(false);
  write_post_op_attr(out, &*after);
  co_return true;
}

awaitable<bool> write(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  const std::uint64_t offset = in.u64();
  (void)in.u32();  // count: the data's own length is what is written
  (void)in.u32();  // stable: every write is answered FILE_SYNC
  const auto data = in.var_opaque(std::numeric_limits<std::uint32_t>::max());
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::write, out)) co_return true;
  auto id = context.id_of(handle);
  if (failed(out, id, kWccAbsent)) co_return true;
  auto after = co_await context.fs->write(*id, offset, std::vector<char>(data.begin(), data.end()));
  if (failed(out, after, kWccAbsent)) co_return true;
  write_status(out, NfsStatus::ok);
  out.boolean(false);
  write_post_op_attr(out, &*after);
  out.u32(static_cast<std::uint32_t>(data.size()));
  out.u32(kFileSync);
  write_verifier(out, context.instance);
  co_return true;
}

awaitable<bool> create(ServerContext& context, XdrReader& in, XdrWriter& out) {
  auto args = read_diropargs3(in);
  const std::uint32_t how = in.u32();
  SetAttr attr;
  if (how == kCreateExclusive) {
    (void)in.fixed_opaque(kVerifierBytes);
  } else if (how < kCreateExclusive) {
    attr = read_sattr3(in);
  } else {
    in.fail();
  }
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::create, out)) co_return true;
  auto dir = context.id_of(args.dir);
  if (failed(out, dir, kWccAbsent)) co_return true;
  if (how == kCreateExclusive) {
    auto made = co_await context.fs->create_exclusive(*dir, std::move(args.name));
    if (failed(out, made, kWccAbsent)) co_return true;
    auto made_attr = co_await context.fs->getattr(*made);
    write_created(out, context, *made, made_attr ? &*made_attr : nullptr);
    co_return true;
  }
  auto made = co_await context.fs->create(*dir, std::move(args.name), std::move(attr));
  if (failed(out, made, kWccAbsent)) co_return true;
  write_created(out, context, made->fileid, &made->attr);
  co_return true;
}

awaitable<bool> mkdir(ServerContext& context, XdrReader& in, XdrWriter& out) {
  auto args = read_diropargs3(in);
  (void)read_sattr3(in);  // the store decides a directory's attributes
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::mkdir, out)) co_return true;
  auto dir = context.id_of(args.dir);
  if (failed(out, dir, kWccAbsent)) co_return true;
  auto made = co_await context.fs->mkdir(*dir, std::move(args.name));
  if (failed(out, made, kWccAbsent)) co_return true;
  write_created(out, context, made->fileid, &made->attr);
  co_return true;
}

awaitable<bool> symlink(ServerContext& context, XdrReader& in, XdrWriter& out) {
  auto args = read_diropargs3(in);
  SetAttr attr = read_sattr3(in);
  std::string target = in.string(std::numeric_limits<std::uint32_t>::max());
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::symlink, out)) co_return true;
  auto dir = context.id_of(args.dir);
  if (failed(out, dir, kWccAbsent)) co_return true;
  auto made = co_await context.fs->symlink(*dir, std::move(args.name), std::move(target), std::move(attr));
  if (failed(out, made, kWccAbsent)) co_return true;
  write_created(out, context, made->fileid, &made->attr);
  co_return true;
}

awaitable<bool> mknod(ServerContext& context, XdrReader& in, XdrWriter& out) {
  (void)read_diropargs3(in);
  const std::uint32_t type = in.u32();
  if (type == static_cast<std::uint32_t>(FileType::chr) || type == static_cast<std::uint32_t>(FileType::blk)) {
    (void)read_sattr3(in);
    (void)in.u32();
    (void)in.u32();
  } else if (type == static_cast<std::uint32_t>(FileType::sock) ||
             type == static_cast<std::uint32_t>(FileType::fifo)) {
    (void)read_sattr3(in);
  }
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::mknod, out)) co_return true;
  // The store holds files and directories only.
  write_failure(out, NfsStatus::notsupp, kWccAbsent);
  co_return true;
}

// REMOVE and RMDIR: the filesystem's one remove serves both.
awaitable<bool> remove(ServerContext& context, Nfs3Proc proc, XdrReader& in, XdrWriter& out) {
  auto args = read_diropargs3(in);
  if (!in.ok()) co_return false;
  if (refused_modification(context, proc, out)) co_return true;
  auto dir = context.id_of(args.dir);
  if (failed(out, dir, kWccAbsent)) co_return true;
  auto removed = co_await context.fs->remove(*dir, std::move(args.name));
  write_failure(out, removed ? NfsStatus::ok : removed.error(), kWccAbsent);
  co_return true;
}

awaitable<bool> rename(ServerContext& context, XdrReader& in, XdrWriter& out) {
  auto from = read_diropargs3(in);
  auto to = read_diropargs3(in);
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::rename, out)) co_return true;
  auto from_dir = context.id_of(from.dir);
  auto to_dir = context.id_of(to.dir);
  if (!from_dir || !to_dir) {
    write_failure(out, !from_dir ? from_dir.error() : to_dir.error(), kRenameAbsent);
    co_return true;
  }
  auto renamed = co_await context.fs->rename(*from_dir, std::move(from.name), *to_dir, std::move(to.name));
  write_failure(out, renamed ? NfsStatus::ok : renamed.error(), kRenameAbsent);
  co_return true;
}

awaitable<bool> link(ServerContext& context, XdrReader& in, XdrWriter& out) {
  (void)read_fh3(in);
  (void)read_diropargs3(in);
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::link, out)) co_return true;
  write_failure(out, NfsStatus::notsupp, kLinkAbsent);
  co_return true;
}

awaitable<bool> commit(ServerContext& context, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  (void)in.u64();
  (void)in.u32();
  if (!in.ok()) co_return false;
  if (refused_modification(context, Nfs3Proc::commit, out)) co_return true;
  auto id = context.id_of(handle);
  if (failed(out, id, kWccAbsent)) co_return true;
  // Writes are answered FILE_SYNC, so there is nothing left to commit.
  write_failure(out, NfsStatus::ok, kWccAbsent);
  write_verifier(out, context.instance);
  co_return true;
}

// READDIR and READDIRPLUS. The cookie is the file id of the last entry the client has; the
// reply carries as many entries as the client's byte counts allow, up to the server's own
// listing size.
awaitable<bool> readdir(ServerContext& context, XdrReader& in, XdrWriter& out, bool plus) {
  const auto handle = read_fh3(in);
  const FileId cookie = in.u64();
  (void)in.fixed_opaque(kVerifierBytes);  // cookies are file ids: they need no verifier
  std::uint32_t dir_limit = 0;            // READDIRPLUS dircount: names and cookies only
  if (plus) dir_limit = std::min(in.u32(), kMaxListingBytes);
  const std::uint32_t limit = std::min(in.u32(), kMaxListingBytes);
  if (!in.ok()) co_return false;
  auto id = context.id_of(handle);
  if (failed(out, id, kPostOpAbsent)) co_return true;
  auto dir_attr = co_await context.fs->getattr(*id);
  if (!dir_attr) {
    // The listing knows better why a directory cannot be listed (gone, say) than the
    // attributes' look does.
    auto listing = co_await context.fs->readdir(*id, cookie, 0);
    write_failure(out, listing ? dir_attr.error() : listing.error(), kPostOpAbsent);
    co_return true;
  }
  if (dir_attr->type != FileType::dir) {
    write_status(out, NfsStatus::notdir);
    write_post_op_attr(out, &*dir_attr);
    co_return true;
  }
  if (limit < kReaddirFixedBytes + entry_bytes(1, plus)) {
    write_status(out, NfsStatus::toosmall);
    write_post_op_attr(out, &*dir_attr);
    co_return true;
  }

  std::size_t bound = readdir_entry_bound(limit, plus);
  // A dircount of 0 sets no bound of its own.
  if (plus && dir_limit != 0) bound = std::min(bound, std::max<std::size_t>(dir_limit / entry_dir_bytes(1), 1));
  auto listing = co_await context.fs->readdir(*id, cookie, bound);
  if (!listing) {
    write_status(out, listing.error());
    write_post_op_attr(out, &*dir_attr);
    co_return true;
  }

  // Longer names than the bound assumed may leave some entries out; the client asks again
  // from the last one it got.
  std::size_t fitting = 0;
  std::size_t total = kReaddirFixedBytes;
  std::size_t dir_total = 0;
  for (const DirEntry& entry : listing->entries) {
    const std::size_t next = total + entry_bytes(entry.name.size(), plus);
    const std::size_t dir_next = dir_total + entry_dir_bytes(entry.name.size());
    if (next > limit || (plus && dir_limit != 0 && fitting > 0 && dir_next > dir_limit)) break;
    total = next;
    dir_total = dir_next;
    ++fitting;
  }
  if (fitting == 0 && !listing->entries.empty()) {
    write_status(out, NfsStatus::toosmall);
    write_post_op_attr(out, &*dir_attr);
    co_return true;
  }

  out.bytes().reserve(out.size() + total);
  write_status(out, NfsStatus::ok);
  write_post_op_attr(out, &*dir_attr);
  out.fixed_opaque(kCookieVerifier);
  for (std::size_t i = 0; i < fitting; ++i) {
    const DirEntry& entry = listing->entries[i];
    out.boolean(true);
    out.u64(entry.fileid);
    out.string(entry.name);
    out.u64(entry.fileid);  // the cookie
    if (plus) {
      write_post_op_attr(out, &entry.attr);
      write_post_op_fh3(out, context.handle_of(entry.fileid));
    }
  }
  out.boolean(false);
  out.boolean(listing->end && fitting == listing->entries.size());
  co_return true;
}

// FSSTAT, FSINFO and PATHCONF: constants of this server, with the object's attributes.
awaitable<bool> filesystem_info(ServerContext& context, Nfs3Proc proc, XdrReader& in, XdrWriter& out) {
  const auto handle = read_fh3(in);
  if (!in.ok()) co_return false;
  auto id = context.id_of(handle);
  if (failed(out, id, kPostOpAbsent)) co_return true;
  auto attr = co_await context.fs->getattr(*id);
  if (failed(out, attr, kPostOpAbsent)) co_return true;
  write_status(out, NfsStatus::ok);
  write_post_op_attr(out, &*attr);
  switch (proc) {
    case Nfs3Proc::fsstat:
      out.u64(kReportedBytes);
      out.u64(kReportedBytes);
      out.u64(kReportedBytes);
      out.u64(kReportedFiles);
      out.u64(kReportedFiles);
      out.u64(kReportedFiles);
      out.u32(0);  // invarsec: the numbers may change at any time
      break;
    case Nfs3Proc::fsinfo:
      out.u32(kMaxReadBytes);  // rtmax
      out.u32(kMaxReadBytes);  // rtpref
      out.u32(kPreferredMultiple);
      out.u32(kMaxWriteBytes);  // wtmax
      out.u32(kMaxWriteBytes);  // wtpref
      out.u32(kPreferredMultiple);
      out.u32(kMaxListingBytes);  // dtpref
      out.u64(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      out.u32(0);  // time_delta: nanosecond times
      out.u32(1);
      out.u32(kFsfHomogeneous);
      break;
    default:
      out.u32(1);  // linkmax: no hard links
      out.u32(kNameMax);
      out.boolean(true);   // no_trunc
      out.boolean(true);   // chown_restricted
      out.boolean(false);  // case_insensitive
      out.boolean(true);   // case_preserving
      break;
  }
  co_return true;
}

// The reply header (record mark, xid, accepted, verifier, status) and the post-op attributes
// that a READ answers beside its data.
constexpr std::size_t kReplyOverheadBytes = 4 + 24 + 4 + 4 + kFattr3Bytes + 4 + 4 + 4;
// What every other reply stays under, bar READLINK of a long target; the true size is counted
// once the reply is made.
constexpr std::size_t kSmallReplyBytes = 512;

}  // namespace

std::size_t nfs3_reply_estimate(std::uint32_t procedure, XdrReader args) {
  switch (static_cast<Nfs3Proc>(procedure)) {
    case Nfs3Proc::read: {
      (void)read_fh3(args);
      (void)args.u64();
      const std::uint32_t count = args.u32();
      return kReplyOverheadBytes + (args.ok() ? std::min(count, kMaxReadBytes) : 0);
    }
    case Nfs3Proc::readdir:
    case Nfs3Proc::readdirplus: {
      (void)read_fh3(args);
      (void)args.u64();
      (void)args.fixed_opaque(kVerifierBytes);
      if (static_cast<Nfs3Proc>(procedure) == Nfs3Proc::readdirplus) (void)args.u32();
      const std::uint32_t count = args.u32();
      return kReplyOverheadBytes + (args.ok() ? std::min(count, kMaxListingBytes) : 0);
    }
    default:
      return kSmallReplyBytes;
  }
}

bool nfs3_read_at_once(ServerContext& context, XdrReader args, XdrWriter& out) {
  const ReadArgs read_args = read_read_args(args);
  if (!args.ok()) return false;
  auto id = context.id_of(read_args.handle);
  if (failed(out, id, kPostOpAbsent)) return true;
  auto answer = context.fs->try_read(*id, read_args.offset, read_args.count);
  if (!answer) return false;
  write_read_results(out, std::move(answer->read), answer->attr);
  return true;
}

std::size_t readdir_entry_bound(std::uint32_t limit, bool plus) {
  if (limit <= kReaddirFixedBytes) return 0;
  return (limit - kReaddirFixedBytes) / entry_bytes(1, plus);
}

bool nfs3_has_procedure(std::uint32_t procedure) {
  return procedure <= static_cast<std::uint32_t>(Nfs3Proc::commit);
}

awaitable<bool> nfs3_call(ServerContext& context, std::uint32_t procedure, XdrReader& args, XdrWriter& out) {
  const auto proc = static_cast<Nfs3Proc>(procedure);
  switch (proc) {
    case Nfs3Proc::null:
      co_return true;
    case Nfs3Proc::getattr:
      co_return co_await getattr(context, args, out);
    case Nfs3Proc::setattr:
      co_return co_await setattr(context, args, out);
    case Nfs3Proc::lookup:
      co_return co_await lookup(context, args, out);
    case Nfs3Proc::access:
      co_return co_await access(context, args, out);
    case Nfs3Proc::readlink:
      co_return co_await readlink(context, args, out);
    case Nfs3Proc::read:
      co_return co_await read(context, args, out);
    case Nfs3Proc::write:
      co_return co_await write(context, args, out);
    case Nfs3Proc::create:
      co_return co_await create(context, args, out);
    case Nfs3Proc::mkdir:
      co_return co_await mkdir(context, args, out);
    case Nfs3Proc::symlink:
      co_return co_await symlink(context, args, out);
    case Nfs3Proc::mknod:
      co_return co_await mknod(context, args, out);
    case Nfs3Proc::remove:
    case Nfs3Proc::rmdir:
      co_return co_await remove(context, proc, args, out);
    case Nfs3Proc::rename:
      co_return co_await rename(context, args, out);
    case Nfs3Proc::link:
      co_return co_await link(context, args, out);
    case Nfs3Proc::readdir:
      co_return co_await readdir(context, args, out, false);
    case Nfs3Proc::readdirplus:
      co_return co_await readdir(context, args, out, true);
    case Nfs3Proc::fsstat:
    case Nfs3Proc::fsinfo:
    case Nfs3Proc::pathconf:
      co_return co_await filesystem_info(context, proc, args, out);
    case Nfs3Proc::commit:
      co_return co_await commit(context, args, out);
  }
  co_return false;
}

}  // namespace vorn::nfs_server
