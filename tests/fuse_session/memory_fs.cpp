/*
 * Serves requests from an in-memory tree of nodes keyed by inode number, with the root at
 * abi::kRootId and new inodes numbered upward from next_ino_. Each handler first records the
 * worker that ran it, then takes mutex_ to read or change nodes_ and handles_, and answers through
 * its reply object. A backed file forwards to a native file: open either keeps a descriptor for
 * the session's reads or registers it with the kernel for passthrough, sharing one registration
 * among concurrent opens through the node's weak pointer. Counters are atomics, so tests read them
 * without the lock.
 */
#include "fuse_session/memory_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include "fuse/session/reply_pipe.hpp"

namespace vorn::fuse_session::testing {
namespace {

// Only a safety net so that a broken session fails the test instead of hanging it.
constexpr auto kGateSafety = std::chrono::seconds(60);

// A failing stat yields 0, so a backed file whose native path has gone reports size 0 instead of
// an error.
uint64_t native_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// The root is its own parent, so readdir's ".." entry at the root points back to the root.
MemoryFs::MemoryFs(MemoryFsOptions options) : options_(std::move(options)) {
  Node root;
  root.ino = abi::kRootId;
  root.parent = abi::kRootId;
  root.kind = FileKind::directory;
  root.perm = 0755;
  nodes_.emplace(root.ino, std::move(root));
}

// The offer is recorded before the wanted bit may be cleared, so passthrough_offered reports the
// kernel's offer even when the options decline it.
Expected<void, Errno> MemoryFs::init(InitConfig& config) {
  passthrough_offered_ = config.kernel_offers(abi::cap::kPassthrough);
  if (!options_.want_passthrough) config.wanted &= ~abi::cap::kPassthrough;
  return {};
}

// Callers hold mutex_. An existing child of the same name is silently rebound to the new inode, so
// handlers that must refuse duplicates check with child first, as mknod and mkdir do.
uint64_t MemoryFs::add_node(uint64_t parent, const std::string& name, FileKind kind, uint32_t perm) {
  Node n;
  n.ino = next_ino_++;
  n.parent = parent;
  n.kind = kind;
  n.perm = perm;
  nodes_[parent].children[name] = n.ino;
  // The number is copied out before n is moved into the map.
  const uint64_t ino = n.ino;
  nodes_.emplace(ino, std::move(n));
  return ino;
}

uint64_t MemoryFs::add_file(const std::string& name, std::string content) {
  std::lock_guard lock(mutex_);
  const uint64_t ino = add_node(abi::kRootId, name, FileKind::regular_file, 0644);
  nodes_[ino].data = std::move(content);
  return ino;
}

uint64_t MemoryFs::add_backed_file(const std::string& name, const std::string& native_path) {
  std::lock_guard lock(mutex_);
  // Read-only permissions match open, which refuses any write access to a backed file with EACCES.
  const uint64_t ino = add_node(abi::kRootId, name, FileKind::regular_file, 0444);
  nodes_[ino].backing_path = native_path;
  return ino;
}

// Changes only the tree, without notifying the kernel, so a cached entry for `from` keeps
// resolving until it expires or is invalidated; at throws std::out_of_range if `from` is absent.
void MemoryFs::rename_quietly(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  auto& children = nodes_[abi::kRootId].children;
  const uint64_t ino = children.at(from);
  children.erase(from);
  children[to] = ino;
}

void MemoryFs::resize_quietly(const std::string& name, uint64_t size) {
  std::lock_guard lock(mutex_);
  // Growing pads with 'z' bytes; the kernel's cached attributes keep the old size until
  // invalidated.
  nodes_[nodes_[abi::kRootId].children.at(name)].data.resize(size, 'z');
}

std::set<unsigned> MemoryFs::workers_seen() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void MemoryFs::note_worker(const RequestContext& ctx) {
  std::lock_guard lock(mutex_);
  workers_.insert(ctx.worker);
}

// Each arriving worker joins gate_inside_, and the arrival that brings it to gate_workers opens
// the gate for all. With gate_workers = 2, the first worker waits and the second opens it, so both
// go on. A worker entering twice counts once, since it is a set. On timeout the gate opens for
// good but gate_filled stays false, and later arrivals pass straight through.
void MemoryFs::pass_gate(unsigned worker) {
  std::unique_lock lock(gate_mutex_);
  gate_inside_.insert(worker);
  if (gate_inside_.size() >= options_.gate_workers) {
    gate_filled_ = true;
    gate_open_ = true;
    gate_cv_.notify_all();
  }
  if (!gate_cv_.wait_for(lock, kGateSafety, [&] { return gate_open_; })) {
    gate_open_ = true;  // give up on the gate for good: the test fails on the workers it saw
    gate_cv_.notify_all();
  }
}

MemoryFs::Node* MemoryFs::find(uint64_t ino) {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

MemoryFs::Node* MemoryFs::child(uint64_t parent, std::string_view name) {
  Node* dir = find(parent);
  if (dir == nullptr) return nullptr;
  auto it = dir->children.find(std::string(name));
  return it == dir->children.end() ? nullptr : find(it->second);
}

Attr MemoryFs::attr_of(const Node& n) const {
  Attr a;
  a.ino = n.ino;
  a.kind = n.kind;
  a.perm = n.perm;
  a.size = n.backing_path.empty() ? n.data.size() : native_size(n.backing_path);
  // Rounds up to 512-byte blocks: size 5 gives 1 block, size 513 gives 2.
  a.blocks = (a.size + 511) / 512;
  a.nlink = n.kind == FileKind::directory ? 2 : 1;
  a.mtime = {1700000000, 0};
  a.atime = a.mtime;
  a.ctime = a.mtime;
  return a;
}

Entry MemoryFs::entry_of(const Node& n) const {
  return Entry{n.ino, 0, attr_of(n), options_.entry_valid, options_.attr_valid};
}

void MemoryFs::lookup(const RequestContext& ctx, const LookupRequest& req, ReplyEntry reply) {
  note_worker(ctx);
  const std::string name(req.name);
  // Gating and dropping happen before mutex_ is taken, so workers waiting at the gate do not block
  // other handlers. A dropped lookup returns with its reply never answered.
  if (options_.gated_names.count(name)) pass_gate(ctx.worker);
  if (options_.dropped_names.count(name)) return;
  std::lock_guard lock(mutex_);
  Node* n = child(req.parent, name);
  if (n == nullptr) return reply.error(ENOENT);
  reply.entry(entry_of(*n));
}

void MemoryFs::getattr(const RequestContext& ctx, const GetattrRequest& req, ReplyAttr reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  Node* n = find(req.ino);
  if (n == nullptr) return reply.error(ENOENT);
  reply.attr(attr_of(*n), options_.attr_valid);
}

void MemoryFs::setattr(const RequestContext& ctx, const SetattrRequest& req, ReplyAttr reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  Node* n = find(req.ino);
  if (n == nullptr) return reply.error(ENOENT);
  // Mode and ownership changes are refused even when a size is also requested; only the size can
  // change.
  if (req.mode || req.uid || req.gid) return reply.error(EOPNOTSUPP);
  if (req.size) {
    // A backed file's length belongs to the native file, so truncating it is refused.
    if (!n->backing_path.empty()) return reply.error(EPERM);
    n->data.resize(*req.size);
  }
  reply.attr(attr_of(*n), options_.attr_valid);
}

void MemoryFs::mknod(const RequestContext& ctx, const MknodRequest& req, ReplyEntry reply) {
  note_worker(ctx);
  // Only regular files are created. With mode 0100666 and umask 022 the stored permissions are
  // 0644.
  if ((req.mode & S_IFMT) != S_IFREG) return reply.error(ENOSYS);
  std::lock_guard lock(mutex_);
  if (find(req.parent) == nullptr) return reply.error(ENOENT);
  if (child(req.parent, req.name) != nullptr) return reply.error(EEXIST);
  const uint64_t ino = add_node(req.parent, std::string(req.name), FileKind::regular_file,
                                req.mode & 07777 & ~req.umask);
  reply.entry(entry_of(nodes_[ino]));
}

void MemoryFs::mkdir(const RequestContext& ctx, const MkdirRequest& req, ReplyEntry reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  if (find(req.parent) == nullptr) return reply.error(ENOENT);
  if (child(req.parent, req.name) != nullptr) return reply.error(EEXIST);
  const uint64_t ino = add_node(req.parent, std::string(req.name), FileKind::directory,
                                req.mode & 07777 & ~req.umask);
  reply.entry(entry_of(nodes_[ino]));
}

void MemoryFs::unlink(const RequestContext& ctx, const UnlinkRequest& req, ReplyEmpty reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  Node* n = child(req.parent, req.name);
  if (n == nullptr) return reply.error(ENOENT);
  if (n->kind == FileKind::directory) return reply.error(EISDIR);
  // Only the name goes; the node stays in nodes_, so handles already open on it keep reading and
  // writing by inode.
  nodes_[req.parent].children.erase(std::string(req.name));
  reply.ok();
}

void MemoryFs::rmdir(const RequestContext& ctx, const RmdirRequest& req, ReplyEmpty reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  Node* n = child(req.parent, req.name);
  if (n == nullptr) return reply.error(ENOENT);
  if (n->kind != FileKind::directory) return reply.error(ENOTDIR);
  if (!n->children.empty()) return reply.error(ENOTEMPTY);
  nodes_[req.parent].children.erase(std::string(req.name));
  reply.ok();
}

void MemoryFs::rename(const RequestContext& ctx, const RenameRequest& req, ReplyEmpty reply) {
  note_worker(ctx);
  // No-replace, exchange and whiteout are not offered; callers fall back to a plain rename.
  if (req.flags != 0) return reply.error(EINVAL);
  Notifier notifier;
  {
    std::lock_guard lock(mutex_);
    Node* n = child(req.parent, req.name);
    if (n == nullptr) return reply.error(ENOENT);
    if (find(req.newparent) == nullptr) return reply.error(ENOENT);
    const uint64_t ino = n->ino;
    nodes_[req.parent].children.erase(std::string(req.name));
    // An existing entry under the new name is replaced without error.
    nodes_[req.newparent].children[std::string(req.newname)] = ino;
    nodes_[ino].parent = req.newparent;
    // The notifier is copied under the lock and used after it is released, so the notifications
    // neither hold mutex_ nor race with set_notifier.
    notifier = notifier_;
  }
  reply.ok();
  // After the reply: the kernel processes these under the directories' locks.
  (void)notifier.inval_entry(req.parent, std::string(req.name));
  (void)notifier.inval_entry(req.newparent, std::string(req.newname));
}

void MemoryFs::open(const RequestContext& ctx, const OpenRequest& req, ReplyOpen reply) {
  note_worker(ctx);
  std::unique_lock lock(mutex_);
  Node* n = find(req.ino);
  if (n == nullptr) return reply.error(ENOENT);
  if (n->kind == FileKind::directory) return reply.error(EISDIR);
  const uint64_t fh = next_fh_++;
  Handle& h = handles_[fh];
  h.ino = n->ino;
  if (n->backing_path.empty()) {
    // O_TRUNC is honoured only for in-memory files, whose writes go through this filesystem.
    if (req.flags & O_TRUNC) n->data.clear();
    return reply.direct_io(fh);
  }
  if ((req.flags & O_ACCMODE) != O_RDONLY) {
    // Each failure path erases the handle slot that was just made, so no handle outlives a failed
    // open.
    handles_.erase(fh);
    return reply.error(EACCES);
  }
  h.fd = OwnedFd(::open(n->backing_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!h.fd.valid()) {
    handles_.erase(fh);
    return reply.error(errno);
  }
  if (options_.passthrough == PassthroughMode::off) return reply.direct_io(fh);

  // A registration still held by another open is reused, so concurrent opens of one file share it
  // and registrations counts one per file.
  BackingPtr backing = n->backing.lock();
  if (!backing) {
    OwnedFd bad;
    if (options_.passthrough == PassthroughMode::bad_descriptor) {
      // A directory's descriptor is registered on purpose so that the kernel refuses it and the
      // fallback path runs.
      bad = OwnedFd(::open(options_.refused_backing_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    auto registered = reply.open_backing(bad.valid() ? bad.get() : h.fd.get());
    if (!registered) {
      last_backing_error_ = registered.error();
      ++fallback_opens_;
      return reply.direct_io(fh);  // the handle keeps its descriptor for our reads
    }
    ++registrations_;
    backing = *registered;
    n->backing = backing;
  }
  h.backing = backing;
  // From here the handle keeps only its share of the registration; the node's weak pointer expires
  // once the last such handle is released.
  h.fd.reset();  // the kernel reads the file through the registration
  ++passthrough_opens_;
  reply.passthrough(fh, *backing);
}

void MemoryFs::read(const RequestContext& ctx, const ReadRequest& req, ReplyData reply) {
  note_worker(ctx);
  ++read_calls_;
  std::unique_lock lock(mutex_);
  auto h = handles_.find(req.fh);
  if (h == handles_.end()) return reply.error(EBADF);
  if (h->second.fd.valid()) {
    const int fd = h->second.fd.get();
    // fd is taken before unlocking because the iterator into handles_ must not be used without the
    // lock.
    lock.unlock();  // reads of our own descriptor need no lock; they may run in parallel
    // A large reply goes out spliced from the file: as many bytes as pread would give.
    struct stat meta {};
    if (::fstat(fd, &meta) == 0) {
      const auto length = static_cast<uint64_t>(meta.st_size);
      const auto offset = static_cast<uint64_t>(req.offset);
      // The count is clamped to the file's length so splice sends exactly what pread would: length
      // 100, offset 90, size 50 gives 10; offset 120 gives 0.
      const auto count = static_cast<uint32_t>(offset >= length ? 0 : std::min<uint64_t>(req.size, length - offset));
      if (reply.splice(fd, offset, count)) {
        ++spliced_reads_;
        return;
      }
      // A failed splice falls through to an ordinary pread reply; large_reads_written counts only
      // the replies big enough that splice had been expected.
      if (count >= kSmallestSplicedReply) ++large_reads_written_;
    }
    std::vector<std::byte> buf(req.size);
    const ssize_t n = ::pread(fd, buf.data(), req.size, req.offset);
    if (n < 0) return reply.error(errno);
    // A short pread trims the reply to the bytes actually read.
    return reply.data(std::span<const std::byte>(buf.data(), static_cast<size_t>(n)));
  }
  const std::string& data = nodes_[h->second.ino].data;
  // Offset and length are clamped to the data: 5 bytes at offset 3 with size 10 give 2 bytes;
  // offset 9 gives none. The lock stays held while the reply copies from the string.
  const size_t off = std::min(static_cast<size_t>(req.offset), data.size());
  const size_t len = std::min<size_t>(req.size, data.size() - off);
  reply.data(std::as_bytes(std::span(data.data() + off, len)));
}

void MemoryFs::write(const RequestContext& ctx, const WriteRequest& req, ReplyWrite reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  auto h = handles_.find(req.fh);
  if (h == handles_.end()) return reply.error(EBADF);
  Node& n = nodes_[h->second.ino];
  if (!n.backing_path.empty()) return reply.error(EBADF);
  const size_t end = static_cast<size_t>(req.offset) + req.data.size();
  // Writing past the end extends the file, filling any gap with zero bytes.
  if (n.data.size() < end) n.data.resize(end);
  std::memcpy(n.data.data() + req.offset, req.data.data(), req.data.size());
  reply.written(static_cast<uint32_t>(req.data.size()));
}

void MemoryFs::statfs(const RequestContext& ctx, const StatfsRequest&, ReplyStatfs reply) {
  note_worker(ctx);
  const uint64_t many = 100000000;
  // A fixed answer, independent of what the tree holds.
  reply.statfs(StatfsInfo{many, many, many, many, many, 131072, 1024, 4096});
}

void MemoryFs::release(const RequestContext& ctx, const ReleaseRequest& req, ReplyEmpty reply) {
  note_worker(ctx);
  Handle gone;
  {
    std::lock_guard lock(mutex_);
    auto h = handles_.find(req.fh);
    // A second release of the same handle finds nothing and gets EBADF.
    if (h == handles_.end()) return reply.error(EBADF);
    // The handle is moved out so that its descriptor and registration are dropped outside the
    // lock.
    gone = std::move(h->second);
    handles_.erase(h);
  }
  reply.ok();
  // `gone` drops its share of the registration here, after the reply.
}

void MemoryFs::flush(const RequestContext& ctx, const FlushRequest&, ReplyEmpty reply) {
  note_worker(ctx);
  reply.ok();
}

void MemoryFs::fsync(const RequestContext& ctx, const FsyncRequest&, ReplyEmpty reply) {
  note_worker(ctx);
  reply.ok();
}

void MemoryFs::opendir(const RequestContext& ctx, const OpendirRequest& req, ReplyOpen reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  Node* n = find(req.ino);
  if (n == nullptr) return reply.error(ENOENT);
  if (n->kind != FileKind::directory) return reply.error(ENOTDIR);
  // Directory handles come from the same counter as file handles but get no entry in handles_;
  // readdir works by inode and ignores them.
  reply.opened(next_fh_++, 0);
}

void MemoryFs::readdir(const RequestContext& ctx, const ReaddirRequest& req, ReplyDirectory reply) {
  note_worker(ctx);
  std::lock_guard lock(mutex_);
  Node* dir = find(req.ino);
  if (dir == nullptr) return reply.error(ENOENT);
  // Offsets: 1 ".", 2 "..", then n + 3 for the n-th child in name order.
  int64_t pos = 0;
  auto emit = [&](uint64_t ino, FileKind kind, const std::string& name) {
    ++pos;
    // Entries at or below the requested offset are skipped, so a call resuming at offset 2 starts
    // with the first child at position 3.
    if (pos <= req.offset) return true;
    return reply.add(ino, pos, kind, name);
  };
  if (!emit(dir->ino, FileKind::directory, ".")) return reply.ok();
  if (!emit(dir->parent, FileKind::directory, "..")) return reply.ok();
  for (const auto& [name, ino] : dir->children) {
    // When add reports the buffer full, the listing stops and the entries that fit are sent; the
    // kernel resumes from the last position it received, and std::map keeps the name order stable
    // between calls.
    if (!emit(ino, nodes_[ino].kind, name)) break;
  }
  reply.ok();
}

void MemoryFs::releasedir(const RequestContext& ctx, const ReleasedirRequest&, ReplyEmpty reply) {
  // Nothing is held per open directory, so there is nothing to free.
  note_worker(ctx);
  reply.ok();
}

}  // namespace vorn::fuse_session::testing
