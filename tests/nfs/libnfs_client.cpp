/*
 * Test helpers drive a real NFS client library in two ways. NfsMount uses libnfs's blocking
 * high-level calls on one nfs_context and reports negative errno values. RawNfs sends one MOUNT or
 * NFSv3 request at a time on an rpc_context. Each RawNfs method fills a Pending whose take
 * callback writes into its own locals, sends with on_reply as the callback, then spins in
 * await_reply until the reply lands. Argument structs borrow local string buffers, which stay
 * alive because every method waits for its reply before returning.
 */
#include "libnfs_client.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

// libnfs's headers are C and predate this compiler's warnings.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>

namespace vorn::nfs_server::testing {

namespace {

// Each poll waits at most this long; a timeout makes await_reply give up and return false.
constexpr int kPollLimitMs = 60000;  // keeps a broken server from hanging a test; never a measure

std::string url_for(std::uint16_t port, const std::string& path = "/") {
  const std::string p = std::to_string(port);
  return "nfs://127.0.0.1" + path + "?nfsport=" + p + "&mountport=" + p + "&version=3";
}

// One call in flight on a raw context and what its callback copied out.
struct Pending {
  // Set by on_reply only after take has run, so the wait loop never sees a half-copied result.
  bool done = false;
  // Stays -1 until a reply arrives; afterwards it holds libnfs's RPC status.
  int status = -1;
  // Copies out whatever the caller keeps; it may be empty, as in RawNfs::connect.
  std::function<void(void*)> take;
};

void on_reply(rpc_context*, int status, void* data, void* private_data) {
  auto* pending = static_cast<Pending*>(private_data);
  pending->status = status;
  // A reply that failed at the RPC level skips take, so each caller's status stays kNoReply.
  if (status == RPC_STATUS_SUCCESS && pending->take) pending->take(data);
  pending->done = true;
}

// Returns false on a poll timeout or error, or when rpc_service fails. Otherwise it returns true
// only if the finished call succeeded.
bool await_reply(rpc_context* rpc, Pending& pending) {
  while (!pending.done) {
    // The wanted events are asked afresh on every pass, because they can change after each
    // rpc_service.
    pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (::poll(&pfd, 1, kPollLimitMs) <= 0) return false;
    if (rpc_service(rpc, pfd.revents) < 0) return false;
  }
  return pending.status == RPC_STATUS_SUCCESS;
}

// libnfs takes handles and names through non-const pointers; these buffers lend them.
nfs_fh3 fh3(std::string& handle) {
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(handle.size());
  fh.data.data_val = handle.data();
  return fh;
}

// No decoded reply ever leaves this value: it means the send failed, the wait timed out, or the
// RPC failed.
constexpr std::uint32_t kNoReply = 0xffffffffu;

}  // namespace

// ---- NfsMount ----

std::unique_ptr<NfsMount> NfsMount::connect(std::uint16_t port, std::string* error) {
  nfs_context* nfs = nfs_init_context();
  if (!nfs) {
    if (error) *error = "nfs_init_context failed";
    return nullptr;
  }
  // From here the unique_ptr owns the context, so every early return destroys it.
  std::unique_ptr<NfsMount> mount(new NfsMount(nfs));
  nfs_url* url = nfs_parse_url_dir(nfs, url_for(port).c_str());
  if (!url) {
    if (error) *error = nfs_get_error(nfs);
    return nullptr;
  }
  const int mounted = nfs_mount(nfs, url->server, url->path);
  // The parsed URL is freed right after nfs_mount because only that call reads its fields.
  nfs_destroy_url(url);
  if (mounted != 0) {
    if (error) *error = nfs_get_error(nfs);
    return nullptr;
  }
  return mount;
}

NfsMount::~NfsMount() { nfs_destroy_context(nfs_); }

std::string NfsMount::last_error() const { return nfs_get_error(nfs_); }

std::pair<int, std::vector<NfsMount::Entry>> NfsMount::list(const std::string& path) {
  nfsdir* dir = nullptr;
  // A failed open returns libnfs's negative code with an empty list.
  if (const int rc = nfs_opendir(nfs_, path.c_str(), &dir); rc != 0) return {rc, {}};
  std::vector<Entry> entries;
  while (nfsdirent* e = nfs_readdir(nfs_, dir)) {
    const std::string name = e->name;
    if (name == "." || name == "..") continue;
    // Masking with 07777 drops the file-type bits. For example, a directory's 040775 becomes 0775.
    entries.push_back(Entry{name, e->inode, e->type, e->mode & 07777, e->size, e->nlink});
  }
  nfs_closedir(nfs_, dir);
  // Sorting makes the result independent of the order the server lists in.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {0, std::move(entries)};
}

std::int64_t NfsMount::read(const std::string& path, std::size_t chunk,
                            const std::function<void(std::span<const char>)>& sink) {
  nfsfh* fh = nullptr;
  // A failed open returns libnfs's negative code without reading anything.
  if (const int rc = nfs_open(nfs_, path.c_str(), O_RDONLY, &fh); rc != 0) return rc;
  std::vector<char> buffer(chunk);
  std::int64_t total = 0;
  for (;;) {
    // The offset is the running total, so short reads just continue from where they ended. The
    // loop stops at the first zero-byte read: a 64 MiB file in 4 MiB chunks takes 16 data reads
    // plus one empty one.
    const int n = nfs_pread(nfs_, fh, static_cast<std::uint64_t>(total), buffer.size(), buffer.data());
    if (n < 0) {
      nfs_close(nfs_, fh);
      // The open file is closed before a read error is returned.
      return n;
    }
    if (n == 0) break;
    sink(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  nfs_close(nfs_, fh);
  return total;
}

int NfsMount::stat(const std::string& path) {
  // Only the return code is wanted; the attributes are discarded.
  struct nfs_stat_64 st {};
  return nfs_stat64(nfs_, path.c_str(), &st);
}

int NfsMount::create(const std::string& path) {
  nfsfh* fh = nullptr;
  // A successful create leaves an open file, which is closed because only the result code is
  // returned.
  const int rc = nfs_creat(nfs_, path.c_str(), 0644, &fh);
  if (rc == 0) nfs_close(nfs_, fh);
  return rc;
}

int NfsMount::mkdir(const std::string& path) { return nfs_mkdir(nfs_, path.c_str()); }
int NfsMount::unlink(const std::string& path) { return nfs_unlink(nfs_, path.c_str()); }
int NfsMount::rename(const std::string& from, const std::string& to) {
  return nfs_rename(nfs_, from.c_str(), to.c_str());
}

// ---- RawNfs ----

std::unique_ptr<RawNfs> RawNfs::connect(std::uint16_t port, std::string* error) {
  rpc_context* rpc = rpc_init_context();
  if (!rpc) {
    if (error) *error = "rpc_init_context failed";
    return nullptr;
  }
  // Ownership is taken now, so a failed connect still destroys the context.
  std::unique_ptr<RawNfs> raw(new RawNfs(rpc));
  Pending pending;
  // This connects straight to the given port for NFS program 100003, version 3. Pending's take is
  // empty because the connect reply carries nothing to keep.
  if (rpc_connect_port_async(rpc, "127.0.0.1", port, 100003, 3, on_reply, &pending) != 0 ||
      !await_reply(rpc, pending)) {
    if (error) *error = rpc_get_error(rpc);
    return nullptr;
  }
  return raw;
}

RawNfs::~RawNfs() { rpc_destroy_context(rpc_); }

std::optional<std::string> RawNfs::mount(const std::string& path, std::uint32_t* status) {
  std::optional<std::string> handle;
  std::uint32_t stat = kNoReply;
  Pending pending;
  // Runs only on an RPC-level success. The handle bytes are copied into a string only when the
  // mount status is 0.
  pending.take = [&](void* data) {
    auto* res = static_cast<mountres3*>(data);
    stat = res->fhs_status;
    if (stat == 0) {
      const auto& fh = res->mountres3_u.mountinfo.fhandle;
      handle.emplace(fh.fhandle3_val, fh.fhandle3_len);
    }
  };
  // The copy is needed because libnfs takes the path as a non-const char*.
  std::string name = path;
  // await_reply's result is not checked; `stat` stays kNoReply whenever no reply was decoded.
  if (rpc_mount3_mnt_async(rpc_, on_reply, name.data(), &pending) == 0) await_reply(rpc_, pending);
  if (status) *status = stat;
  return handle;
}

std::optional<std::string> RawNfs::lookup(const std::string& dir, const std::string& name, std::uint32_t* status) {
  std::optional<std::string> handle;
  std::uint32_t stat = kNoReply;
  Pending pending;
  pending.take = [&](void* data) {
    auto* res = static_cast<LOOKUP3res*>(data);
    stat = res->status;
    if (stat == 0) {
      const auto& fh = res->LOOKUP3res_u.resok.object.data;
      handle.emplace(fh.data_val, fh.data_len);
    }
  };
  std::string dir_buffer = dir;
  std::string name_buffer = name;
  LOOKUP3args args{};
  // Both buffers stay in scope until the reply arrives.
  args.what.dir = fh3(dir_buffer);
  args.what.name = name_buffer.data();
  if (rpc_nfs3_lookup_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  if (status) *status = stat;
  return handle;
}

RawNfs::Page RawNfs::readdir(const std::string& dir, std::uint64_t cookie, std::uint32_t count) {
  Page page;
  page.status = kNoReply;
  Pending pending;
  pending.take = [&](void* data) {
    auto* res = static_cast<READDIR3res*>(data);
    page.status = res->status;
    if (res->status != NFS3_OK) return;
    for (entry3* e = res->READDIR3res_u.resok.reply.entries; e; e = e->nextentry) {
      // Each entry keeps its cookie, so a caller resumes from the last entry's cookie.
      page.entries.emplace_back(e->cookie, e->name);
    }
    // On any error status `eof` stays false and `entries` stays empty.
    page.eof = res->READDIR3res_u.resok.reply.eof != 0;
  };
  std::string dir_buffer = dir;
  READDIR3args args{};
  args.dir = fh3(dir_buffer);
  args.cookie = cookie;
  args.count = count;
  if (rpc_nfs3_readdir_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  return page;
}

RawNfs::Page RawNfs::readdirplus(const std::string& dir, std::uint64_t cookie, std::uint32_t dircount,
                                 std::uint32_t maxcount) {
  Page page;
  page.status = kNoReply;
  Pending pending;
  pending.take = [&](void* data) {
    auto* res = static_cast<READDIRPLUS3res*>(data);
    page.status = res->status;
    if (res->status != NFS3_OK) return;
    for (entryplus3* e = res->READDIRPLUS3res_u.resok.reply.entries; e; e = e->nextentry) {
      page.entries.emplace_back(e->cookie, e->name);
    }
    page.eof = res->READDIRPLUS3res_u.resok.reply.eof != 0;
  };
  std::string dir_buffer = dir;
  READDIRPLUS3args args{};
  args.dir = fh3(dir_buffer);
  args.cookie = cookie;
  // dircount and maxcount go out exactly as given, which lets tests probe tiny or maximal budgets.
  args.dircount = dircount;
  args.maxcount = maxcount;
  if (rpc_nfs3_readdirplus_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  return page;
}

std::uint32_t RawNfs::getattr(const std::string& handle) {
  std::uint32_t stat = kNoReply;
  Pending pending;
  // Only the NFS status is kept; the attributes are discarded.
  pending.take = [&](void* data) { stat = static_cast<GETATTR3res*>(data)->status; };
  std::string buffer = handle;
  GETATTR3args args{};
  args.object = fh3(buffer);
  if (rpc_nfs3_getattr_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  return stat;
}

std::optional<std::uint64_t> RawNfs::size(const std::string& handle, std::uint32_t* status) {
  std::uint32_t stat = kNoReply;
  std::optional<std::uint64_t> size;
  Pending pending;
  pending.take = [&](void* data) {
    auto* res = static_cast<GETATTR3res*>(data);
    stat = res->status;
    // The size is set only on NFS3_OK, so an empty result means an error or no reply.
    if (stat == NFS3_OK) size = res->GETATTR3res_u.resok.obj_attributes.size;
  };
  std::string buffer = handle;
  GETATTR3args args{};
  args.object = fh3(buffer);
  if (rpc_nfs3_getattr_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  if (status) *status = stat;
  return size;
}

RawNfs::Read RawNfs::read(const std::string& handle, std::uint64_t offset, std::uint32_t count) {
  Read read;
  read.status = kNoReply;
  Pending pending;
  pending.take = [&](void* data) {
    auto* res = static_cast<READ3res*>(data);
    read.status = res->status;
    if (res->status != NFS3_OK) return;
    const READ3resok& ok = res->READ3res_u.resok;
    // The size comes from post-op attributes only when the server sent them; otherwise it stays
    // nullopt.
    if (ok.file_attributes.attributes_follow) read.size = ok.file_attributes.post_op_attr_u.attributes.size;
    // The data is copied here because it is owned by the decoded reply.
    read.data.assign(ok.data.data_val, ok.data.data_len);
    read.eof = ok.eof != 0;
  };
  std::string buffer = handle;
  READ3args args{};
  args.file = fh3(buffer);
  args.offset = offset;
  args.count = count;
  if (rpc_nfs3_read_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  return read;
}

std::uint32_t RawNfs::write(const std::string& handle, std::uint64_t offset, const std::string& data) {
  std::uint32_t stat = kNoReply;
  Pending pending;
  pending.take = [&](void* reply) { stat = static_cast<WRITE3res*>(reply)->status; };
  std::string buffer = handle;
  // The payload is copied because data_val needs a non-const pointer.
  std::string bytes = data;
  WRITE3args args{};
  args.file = fh3(buffer);
  args.offset = offset;
  args.count = static_cast<count3>(bytes.size());
  // FILE_SYNC asks for a stable write.
  args.stable = FILE_SYNC;
  args.data.data_len = static_cast<u_int>(bytes.size());
  args.data.data_val = bytes.data();
  if (rpc_nfs3_write_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  return stat;
}

std::uint32_t RawNfs::create(const std::string& dir, const std::string& name) {
  std::uint32_t stat = kNoReply;
  Pending pending;
  pending.take = [&](void* reply) { stat = static_cast<CREATE3res*>(reply)->status; };
  std::string dir_buffer = dir;
  std::string name_buffer = name;
  CREATE3args args{};
  args.where.dir = fh3(dir_buffer);
  args.where.name = name_buffer.data();
  // UNCHECKED mode with the zero-initialised attributes from args{}: no attribute is requested to
  // be set.
  args.how.mode = UNCHECKED;
  if (rpc_nfs3_create_async(rpc_, on_reply, &args, &pending) == 0) await_reply(rpc_, pending);
  return stat;
}

}  // namespace vorn::nfs_server::testing
