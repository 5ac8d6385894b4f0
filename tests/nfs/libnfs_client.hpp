// A real NFS client for the tests and benchmarks: Debian's libnfs, pointed at a server's
// port without a portmapper. `NfsMount` is the high-level client (mount, list, read, stat);
// `RawNfs` sends single MOUNT and NFS calls with the arguments a test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nfs_context;
struct rpc_context;

namespace vorn::nfs_server::testing {

class NfsMount {
 public:
  // Mounts "/" of the server on 127.0.0.1:`port`; null with `error` filled on failure.
  static std::unique_ptr<NfsMount> connect(std::uint16_t port, std::string* error);
  ~NfsMount();
  NfsMount(const NfsMount&) = delete;
  NfsMount& operator=(const NfsMount&) = delete;

  struct Entry {
    std::string name;
    std::uint64_t inode = 0;
    std::uint32_t type = 0;  // NF3REG 1, NF3DIR 2
    std::uint32_t mode = 0;  // permission bits only
    std::uint64_t size = 0;
    std::uint32_t nlink = 0;
  };
  // The directory's entries, "." and ".." left out, sorted by name; or a negative errno.
  std::pair<int, std::vector<Entry>> list(const std::string& path);
  // Reads the whole file in reads of `chunk` bytes, handing each to `sink`; the byte count or
  // a negative errno.
  std::int64_t read(const std::string& path, std::size_t chunk, const std::function<void(std::span<const char>)>& sink);
  // 0 or a negative errno, as libnfs answers.
  int stat(const std::string& path);
  int create(const std::string& path);
  int mkdir(const std::string& path);
  int unlink(const std::string& path);
  int rename(const std::string& from, const std::string& to);
  std::string last_error() const;

 private:
  explicit NfsMount(nfs_context* nfs) : nfs_(nfs) {}
  nfs_context* nfs_;
};

class RawNfs {
 public:
  static std::unique_ptr<RawNfs> connect(std::uint16_t port, std::string* error);
  ~RawNfs();
  RawNfs(const RawNfs&) = delete;
  RawNfs& operator=(const RawNfs&) = delete;

  // MNT: the handle of `path`, or nothing with the mount status in `status`.
  std::optional<std::string> mount(const std::string& path, std::uint32_t* status = nullptr);
  std::optional<std::string> lookup(const std::string& dir, const std::string& name, std::uint32_t* status = nullptr);

  struct Page {
    std::uint32_t status = 0;
    std::vector<std::pair<std::uint64_t, std::string>> entries;  // file id (the cookie), name
    bool eof = false;
  };
  Page readdir(const std::string& dir, std::uint64_t cookie, std::uint32_t count);
  Page readdirplus(const std::string& dir, std::uint64_t cookie, std::uint32_t dircount, std::uint32_t maxcount);
  // The nfsstat3 of each call.
  std::uint32_t getattr(const std::string& handle);
  // GETATTR's size; nothing with the status in `status` when the call fails.
  std::optional<std::uint64_t> size(const std::string& handle, std::uint32_t* status = nullptr);

  struct Read {
    std::uint32_t status = 0;
    std::string data;
    bool eof = false;
    std::optional<std::uint64_t> size;  // of the post-op attributes, when they came
  };
  Read read(const std::string& handle, std::uint64_t offset, std::uint32_t count);
  std::uint32_t write(const std::string& handle, std::uint64_t offset, const std::string& data);
  std::uint32_t create(const std::string& dir, const std::string& name);

 private:
  explicit RawNfs(rpc_context* rpc) : rpc_(rpc) {}
  rpc_context* rpc_;
};

}  // namespace vorn::nfs_server::testing
